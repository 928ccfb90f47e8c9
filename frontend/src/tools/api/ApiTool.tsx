import type { ToolPageProps } from '../../shell/tool-pages';
import { ToolPlaceholder } from '../placeholder/ToolPlaceholder';

export function ApiTool({ accountAction }: ToolPageProps) {
  return <ToolPlaceholder id="api" accountAction={accountAction} />;
}
