import { tool_of_address } from './catalogue';
import { ToolWindow } from './ToolWindow';
import { Workspace } from './Workspace';

export function App() {
  const entry = tool_of_address(window.location.search);
  return entry ? <ToolWindow entry={entry} /> : <Workspace />;
}
