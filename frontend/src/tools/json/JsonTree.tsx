import { ChevronDown, ChevronRight } from 'lucide-react';
import { memo, startTransition, useEffect, useRef, useState } from 'react';
import type { DataNode } from './data-node';

// Small enough that a new tree, or its next slice, is a short task even when every entry is open.
const CHUNK = 50;

function leaf_text(node: DataNode): { text: string; tone: string } {
  switch (node.kind) {
    case 'string':
      return { text: JSON.stringify(node.value), tone: 'is-string' };
    case 'number':
      return { text: node.text, tone: 'is-number' };
    case 'boolean':
      return { text: String(node.value), tone: 'is-boolean' };
    default:
      return { text: 'null', tone: 'is-null' };
  }
}

type NodeProps = { node: DataNode; name?: string; depth: number; t: (key: string, ...args: unknown[]) => string };

// Memoised: editing the text re-renders the page, but a tree whose value did not change stays as it is.
export const JsonTreeNode = memo(function JsonTreeNode({ node, name, depth, t }: NodeProps) {
  const branch = node.kind === 'object' || node.kind === 'array';
  const count = node.kind === 'object' ? node.entries.length : node.kind === 'array' ? node.items.length : 0;
  const [open, set_open] = useState(depth < 2);
  // Long lists grow in slices as the user scrolls towards their end, so that a large document
  // never blocks the window while its tree is built.
  const [shown, set_shown] = useState(Math.min(count, CHUNK));
  const sentinel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open || shown >= count) return;
    const grow = () => startTransition(() => set_shown((value) => Math.min(count, value + CHUNK)));
    const mark = sentinel.current;
    if (typeof IntersectionObserver === 'undefined' || !mark) {
      const timer = setTimeout(grow, 0);
      return () => clearTimeout(timer);
    }
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) grow();
    }, { rootMargin: '400px' });
    observer.observe(mark);
    return () => observer.disconnect();
  }, [open, shown, count]);

  if (!branch) {
    const { text, tone } = leaf_text(node);
    return (
      <div className="tree-row tree-leaf" role="treeitem" aria-level={depth + 1}>
        {name !== undefined && <span className="tree-key">{name}: </span>}
        <span className={`tree-value ${tone}`}>{text}</span>
      </div>
    );
  }

  const [open_mark, close_mark] = node.kind === 'object' ? ['{', '}'] : ['[', ']'];
  const children =
    node.kind === 'object'
      ? node.entries.slice(0, shown).map((entry, index) => <JsonTreeNode key={index} node={entry.value} name={entry.key} depth={depth + 1} t={t} />)
      : node.items.slice(0, shown).map((item, index) => <JsonTreeNode key={index} node={item} name={String(index)} depth={depth + 1} t={t} />);

  return (
    <div className="tree-branch" role="treeitem" aria-level={depth + 1} aria-expanded={open}>
      <button type="button" className="tree-row tree-summary" onClick={() => set_open((value) => !value)}>
        {open ? <ChevronDown size={13} aria-hidden="true" /> : <ChevronRight size={13} aria-hidden="true" />}
        {name !== undefined && <span className="tree-key">{name}: </span>}
        <span className="tree-bracket">{open_mark}</span>
        <span className="tree-count">{t('{0} 项', count)}</span>
        <span className="tree-bracket">{close_mark}</span>
      </button>
      {open && (
        <div className="tree-children" role="group">
          {children}
          {shown < count && <div ref={sentinel} className="tree-more" aria-hidden="true" />}
        </div>
      )}
    </div>
  );
});
