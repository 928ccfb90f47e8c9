import type { ToolPageProps } from '../../shell/tool-pages';
import { ToolPlaceholder } from '../placeholder/ToolPlaceholder';

export function NetworkTool({ accountAction }: ToolPageProps) {
  return <ToolPlaceholder id="network" accountAction={accountAction} />;
}
