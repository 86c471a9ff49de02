// The header row of the result table: sort clicks, resize handles and the column menu.

import { useRef } from 'react';
import {
  COLUMN_KEYS,
  headerClickSort,
  resizedWidths,
  sortMark,
  type ColumnKey,
  type ColumnWidths,
  type ResizeStart,
} from './columns';
import { t } from '../search/texts';

export function columnLabel(key: ColumnKey): string {
  switch (key) {
    case 'name':
      return t('이름', 'Name');
    case 'path':
      return t('경로', 'Path');
    case 'content':
      return t('내용', 'Content');
    case 'size':
      return t('크기', 'Size');
    default:
      return t('수정한 날짜', 'Date modified');
  }
}

interface ResultHeaderProps {
  sort: string;
  onSortChange(sort: string): void;
  widths: ColumnWidths;
  hidden: ReadonlySet<ColumnKey>;
  onResize(widths: ColumnWidths, done: boolean): void;
  onHeaderMenu(x: number, y: number): void;
}

export function ResultHeader({ sort, onSortChange, widths, hidden, onResize, onHeaderMenu }: ResultHeaderProps) {
  const cellRefs = useRef<Partial<Record<ColumnKey, HTMLDivElement | null>>>({});
  const resizing = useRef(false);

  const startResize = (key: ColumnKey, e: React.MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const px = (k: 'name' | 'path' | 'content') => (hidden.has(k) ? 0 : cellRefs.current[k]?.getBoundingClientRect().width ?? 0);
    const start: ResizeStart = { key, widths, hidden, flexPx: { name: px('name'), path: px('path'), content: px('content') } };
    const x0 = e.clientX;
    let last = widths;
    const move = (ev: MouseEvent) => {
      last = resizedWidths(start, ev.clientX - x0);
      onResize(last, false);
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      // A release over the header cell must not count as a sort click.
      resizing.current = true;
      setTimeout(() => (resizing.current = false), 0);
      onResize(last, true);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  return (
    <div
      className="result-header"
      role="row"
      title={t('오른쪽 클릭: 열 표시/숨기기', 'Right-click: show or hide columns')}
      onContextMenu={(e) => {
        e.preventDefault();
        onHeaderMenu(e.clientX, e.clientY);
      }}
    >
      {COLUMN_KEYS.map((key) => {
        const { sorted, arrow } = sortMark(key, sort);
        return (
          <div
            key={key}
            ref={(el) => {
              cellRefs.current[key] = el;
            }}
            role="columnheader"
            className={`result-header-cell col-${key}${sorted ? ' is-sorted' : ''}`}
            title={key === 'content' ? t('관련도순 정렬', 'Sort by best match') : undefined}
            onClick={() => {
              if (!resizing.current) onSortChange(headerClickSort(key, sort));
            }}
          >
            <span className="result-header-label">
              {columnLabel(key)}
              {arrow}
            </span>
            <span className="col-resizer" onMouseDown={(e) => startResize(key, e)} onClick={(e) => e.stopPropagation()} />
          </div>
        );
      })}
    </div>
  );
}
