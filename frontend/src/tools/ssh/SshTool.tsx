import type { ToolPageProps } from '../../shell/tool-pages';
import { ToolPlaceholder } from '../placeholder/ToolPlaceholder';

export function SshTool({ accountAction }: ToolPageProps) {
  return <ToolPlaceholder id="ssh" accountAction={accountAction} />;
}
