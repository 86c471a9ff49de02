// The search field: hands its text on after a pause (never while a lone Hangul letter is
// being composed), at once on Enter or Escape, and offers recent queries under the box.

import { forwardRef, useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState } from 'react';
import {
  clearRecentQueries,
  endsWithJamo,
  handOnDelay,
  loadRecentQueries,
  recordRecentQuery,
  RECORD_DELAY_MS,
  suggestRecent,
  type RecentQuery,
} from './recentQueries';
import { escapeHtml } from '../results/cells';
import { t } from './texts';

export interface SearchBoxHandle {
  focus(): void;
  clear(): void;
  setValue(text: string): void;
}

interface SearchBoxProps {
  onQueryChange(text: string): void;
  /** ↓ with no suggestion list showing: move into the results. */
  onArrowDown?(): void;
}

/** The entry's text with the first case-insensitive occurrence of the box text marked. */
function markFirst(text: string, needle: string): string {
  const n = needle.trim();
  const at = n ? text.toLowerCase().indexOf(n.toLowerCase()) : -1;
  if (at < 0) return escapeHtml(text);
  return (
    escapeHtml(text.slice(0, at)) +
    '<mark>' +
    escapeHtml(text.slice(at, at + n.length)) +
    '</mark>' +
    escapeHtml(text.slice(at + n.length))
  );
}

export const SearchBox = forwardRef<SearchBoxHandle, SearchBoxProps>(function SearchBox({ onQueryChange, onArrowDown }, ref) {
  const [text, setText] = useState('');
  const [focused, setFocused] = useState(false);
  const [listOpen, setListOpen] = useState(true);
  const [recent, setRecent] = useState<RecentQuery[]>(() => loadRecentQueries());
  const [active, setActive] = useState(-1);
  const [composing, setComposing] = useState(false);
  const [compositionEnds, setCompositionEnds] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const handOnTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const recordTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const skipRecord = useRef(false);
  const onQueryChangeRef = useRef(onQueryChange);
  onQueryChangeRef.current = onQueryChange;

  const reload = useCallback(() => setRecent(loadRecentQueries()), []);

  // Both touch only refs, so they are the same functions for the component's whole life.
  const cancelHandOn = useCallback(() => {
    if (handOnTimer.current) clearTimeout(handOnTimer.current);
    handOnTimer.current = null;
  }, []);

  // Hand-on after a pause, re-run on every change of the text and every ended composition.
  useEffect(() => {
    cancelHandOn();
    handOnTimer.current = setTimeout(() => {
      handOnTimer.current = null;
      if (composing && endsWithJamo(text)) return;
      onQueryChangeRef.current(text);
    }, handOnDelay(text, composing));

    if (recordTimer.current) clearTimeout(recordTimer.current);
    recordTimer.current = null;
    if (skipRecord.current) {
      skipRecord.current = false;
    } else if (text.trim().length >= 2) {
      const toRecord = text;
      recordTimer.current = setTimeout(() => {
        recordTimer.current = null;
        recordRecentQuery(toRecord);
        reload();
      }, RECORD_DELAY_MS);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [text, compositionEnds]);

  useEffect(
    () => () => {
      cancelHandOn();
      if (recordTimer.current) clearTimeout(recordTimer.current);
      if (blurTimer.current) clearTimeout(blurTimer.current);
    },
    [cancelHandOn],
  );

  useEffect(() => setActive(-1), [text]);

  const suggestions = useMemo(() => suggestRecent(text, recent), [text, recent]);
  const showing = focused && listOpen && suggestions.length > 0;

  const changeText = (value: string) => {
    setText(value);
    setListOpen(true);
  };

  const handOnNow = useCallback(
    (value: string) => {
      cancelHandOn();
      onQueryChangeRef.current(value);
    },
    [cancelHandOn],
  );

  const pick = (entry: RecentQuery) => {
    // The text change that follows must not start a timed record of its own.
    skipRecord.current = entry.q !== text;
    setText(entry.q);
    setListOpen(false);
    recordRecentQuery(entry.q);
    reload();
    inputRef.current?.focus();
  };

  useImperativeHandle(
    ref,
    () => ({
      focus() {
        inputRef.current?.focus();
        inputRef.current?.select();
      },
      clear() {
        setText('');
        handOnNow('');
      },
      setValue(value: string) {
        setText(value);
      },
    }),
    [handOnNow],
  );

  const onKeyDown = (e: React.KeyboardEvent<HTMLInputElement>) => {
    switch (e.key) {
      case 'Escape':
        if (text !== '') {
          e.preventDefault();
          setText('');
          handOnNow('');
        } else {
          setListOpen(false);
        }
        return;
      case 'Tab':
        if (e.shiftKey || !showing) return;
        e.preventDefault();
        pick(suggestions[active >= 0 ? active : 0]);
        return;
      case 'ArrowDown':
        if (!showing || active >= suggestions.length - 1) {
          if (!onArrowDown) return;
          e.preventDefault();
          setListOpen(false);
          onArrowDown();
          return;
        }
        e.preventDefault();
        setActive((a) => Math.min(a + 1, suggestions.length - 1));
        return;
      case 'ArrowUp':
        if (!showing) return;
        e.preventDefault();
        setActive((a) => Math.max(a - 1, -1));
        return;
      case 'Enter':
        if (e.nativeEvent.isComposing) return;
        if (showing && active >= 0) {
          e.preventDefault();
          pick(suggestions[active]);
          return;
        }
        handOnNow(text);
        if (text.trim().length >= 2) {
          // Recorded now, so the pending timed record of the same text would count it twice.
          if (recordTimer.current) clearTimeout(recordTimer.current);
          recordTimer.current = null;
          recordRecentQuery(text);
          reload();
        }
        setListOpen(false);
        return;
    }
  };

  const trimmed = text.trim();
  return (
    <div className="search-bar">
      <input
        ref={inputRef}
        className="search-input"
        type="text"
        autoFocus
        spellCheck={false}
        autoComplete="off"
        value={text}
        placeholder={t('파일 이름과 내용 검색  (Ctrl+K)', 'Search file names and contents  (Ctrl+K)')}
        aria-label={t('검색', 'Search')}
        role="combobox"
        aria-expanded={showing}
        aria-autocomplete="list"
        onChange={(e) => changeText(e.target.value)}
        onKeyDown={onKeyDown}
        onCompositionStart={() => setComposing(true)}
        onCompositionEnd={(e) => {
          setComposing(false);
          setText((e.target as HTMLInputElement).value);
          setCompositionEnds((n) => n + 1);
        }}
        onFocus={() => {
          if (blurTimer.current) clearTimeout(blurTimer.current);
          setFocused(true);
        }}
        onBlur={() => {
          blurTimer.current = setTimeout(() => setFocused(false), 150);
        }}
      />
      {showing && (
        <div className="search-recent" role="listbox">
          <div className="search-recent-header">
            <span>{trimmed ? t('추천 검색어', 'Suggestions') : t('최근 검색', 'Recent searches')}</span>
            <button
              type="button"
              title={t('최근 검색 모두 지우기', 'Clear all recent searches')}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => {
                clearRecentQueries();
                setRecent([]);
                setListOpen(false);
              }}
            >
              {t('지우기', 'Clear')}
            </button>
          </div>
          {suggestions.map((entry, i) => (
            <button
              key={entry.q}
              type="button"
              role="option"
              aria-selected={i === active}
              className={i === active ? 'search-recent-item is-active' : 'search-recent-item'}
              onMouseEnter={() => setActive(i)}
              onMouseDown={(e) => {
                e.preventDefault();
                pick(entry);
              }}
            >
              <span className="search-recent-icon">🕐</span>
              <span className="search-recent-text" dangerouslySetInnerHTML={{ __html: markFirst(entry.q, trimmed) }} />
              {entry.count > 1 && (
                <span
                  className="search-recent-count"
                  title={t(`${entry.count}번 검색함`, `Searched ${entry.count} times`, `${entry.count} 回検索`)}
                >
                  ×{entry.count}
                </span>
              )}
            </button>
          ))}
        </div>
      )}
    </div>
  );
});
