import { ChevronDown, ChevronRight } from 'lucide-react';
import { memo, startTransition, useEffect, useRef, useState } from 'react';
import { CHUNK, type TreeEntry, type TreeItem } from './tree-items';

type NodeProps = { node: TreeItem; name?: string; depth: number; t: (key: string, ...args: unknown[]) => string };

/** The entries a branch shows, 0..shown: at once when at hand, else once they arrive. */
function useEntries(node: TreeItem, open: boolean, shown: number): TreeEntry[] {
  const [, set_arrived] = useState(0);
  const known = open ? node.entries(0, shown) : [];
  const missing = known === null;
  useEffect(() => {
    if (!missing) return;
    let wanted = true;
    node.load(0, shown).then(
      () => wanted && set_arrived((n) => n + 1),
      () => undefined,
    );
    return () => {
      wanted = false;
    };
  }, [node, shown, missing]);
  // While more arrive, the entries already at hand stay in sight.
  return known ?? node.entries(0, Math.max(0, shown - CHUNK)) ?? [];
}

// Memoised: editing the text re-renders the page, but a tree whose value did not change stays as it is.
export const JsonTreeNode = memo(function JsonTreeNode({ node, name, depth, t }: NodeProps) {
  const branch = node.kind === 'object' || node.kind === 'array';
  const count = node.count;
  const [open, set_open] = useState(depth < 2);
  // Long lists grow in slices as the user scrolls towards their end, so that a large document
  // never blocks the window while its tree is built.
  const [shown, set_shown] = useState(Math.min(count, CHUNK));
  const entries = useEntries(node, open && branch, shown);
  const sentinel = useRef<HTMLDivElement>(null);
  const complete = entries.length >= shown;

  useEffect(() => {
    if (!open || shown >= count || !complete) return;
    const grow = () => startTransition(() => set_shown((value) => Math.min(count, value + CHUNK)));
    const mark = sentinel.current;
    if (typeof IntersectionObserver === 'undefined' || !mark) {
      const timer = setTimeout(grow, 0);
      return () => clearTimeout(timer);
    }
    const observer = new IntersectionObserver((seen) => {
      if (seen.some((entry) => entry.isIntersecting)) grow();
    }, { rootMargin: '400px' });
    observer.observe(mark);
    return () => observer.disconnect();
  }, [open, shown, count, complete]);

  if (!branch) {
    const leaf = node.leaf ?? { text: 'null', tone: 'is-null' };
    return (
      <div className="tree-row tree-leaf" role="treeitem" aria-level={depth + 1}>
        {name !== undefined && <span className="tree-key">{name}: </span>}
        <span className={`tree-value ${leaf.tone}`}>{leaf.text}</span>
      </div>
    );
  }

  const [open_mark, close_mark] = node.kind === 'object' ? ['{', '}'] : ['[', ']'];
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
          {entries.map((entry, index) => (
            <JsonTreeNode key={index} node={entry.item} name={entry.name} depth={depth + 1} t={t} />
          ))}
          {entries.length < count && <div ref={sentinel} className="tree-more" aria-hidden="true" />}
        </div>
      )}
    </div>
  );
});
