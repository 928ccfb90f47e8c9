import type { ToolPageProps } from '../../shell/tool-pages';
import { ToolPlaceholder } from '../placeholder/ToolPlaceholder';

export function MarkdownTool({ accountAction }: ToolPageProps) {
  return <ToolPlaceholder id="markdown" accountAction={accountAction} />;
}
