// One row of the result table: icon and highlighted name, folder, snippet, size and date.

import { memo, useEffect, useMemo } from 'react';
import type { Hit } from '../search/types';
import { formatDate, formatSize, highlightWords, snippetHtml, splitPath } from './cells';
import { FileIcon } from './FileIcon';

export interface SelectFlags {
  toggle: boolean;
  range: boolean;
}

export interface RowCallbacks {
  onOpen(path: string): void;
  onContextMenu(e: React.MouseEvent, hit: Hit): void;
  onHover(idx: number): void;
  onSelect(hit: Hit, idx: number, flags: SelectFlags): void;
  onSnippetNeeded(id: number): void;
  onDragOut(hit: Hit): void;
}

interface ResultRowProps {
  hit: Hit;
  idx: number;
  query: string;
  checked: boolean;
  isActive: boolean;
  callbacks: RowCallbacks;
  /** The full path as the row's tooltip; off while the row menu is open, so it never covers the menu. */
  tooltip?: boolean;
}

export const ResultRow = memo(function ResultRow({ hit, idx, query, checked, isActive, callbacks, tooltip }: ResultRowProps) {
  const { nameHtml, dirHtml } = useMemo(() => {
    const { dir, name } = splitPath(hit.path);
    return { nameHtml: highlightWords(name, query), dirHtml: highlightWords(dir, query) };
  }, [hit.path, query]);

  useEffect(() => {
    if (hit.has_content && !hit.snippet) callbacks.onSnippetNeeded(hit.id);
    // Asked again whenever the record is replaced.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hit]);

  let cls = 'result-row';
  if (checked) cls += ' is-checked';
  if (isActive) cls += ' is-active';
  const ext = (hit.ext ?? '').toLowerCase();
  const isDir = hit.is_dir === true;

  return (
    <div
      className={cls}
      role="row"
      title={tooltip === false ? undefined : hit.path}
      data-hit-index={idx}
      draggable={!hit.host}
      onMouseDown={(e) => {
        if (!e.shiftKey) return;
        e.preventDefault();
        (document.activeElement as HTMLElement | null)?.blur?.();
      }}
      onClick={(e) => callbacks.onSelect(hit, idx, { toggle: e.ctrlKey || e.metaKey, range: e.shiftKey })}
      onDoubleClick={() => callbacks.onOpen(hit.path)}
      onContextMenu={(e) => {
        e.preventDefault();
        callbacks.onContextMenu(e, hit);
      }}
      onMouseEnter={() => callbacks.onHover(idx)}
      onDragStart={(e) => {
        e.preventDefault();
        if (!hit.host) callbacks.onDragOut(hit);
      }}
    >
      <div className="result-cell col-name" role="cell">
        <FileIcon ext={ext} isDir={isDir} />
        <span className="result-name" dangerouslySetInnerHTML={{ __html: nameHtml }} />
      </div>
      <div className="result-cell col-path" role="cell" dangerouslySetInnerHTML={{ __html: dirHtml }} />
      <div
        className="result-cell col-content result-snippet"
        role="cell"
        dangerouslySetInnerHTML={{ __html: hit.has_content ? snippetHtml(hit.snippet ?? '', query) : '' }}
      />
      <div className="result-cell col-size" role="cell">
        {!isDir && hit.size > 0 ? formatSize(hit.size) : ''}
      </div>
      <div className="result-cell col-date" role="cell">
        {formatDate(hit.mtime)}
      </div>
    </div>
  );
});
