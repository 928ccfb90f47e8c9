import type { ToolPageProps } from '../../shell/tool-pages';
import { ToolPlaceholder } from '../placeholder/ToolPlaceholder';

export function DatabaseTool({ accountAction }: ToolPageProps) {
  return <ToolPlaceholder id="database" accountAction={accountAction} />;
}
