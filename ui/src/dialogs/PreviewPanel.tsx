// The preview panel (its own module, loaded the first time a preview opens): the picture of
// images, PDF files and videos, the file's text with the query's words marked (always as text,
// never as markup), and open / show location / copy path. It follows the active result row.
import { Fragment, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { invoke, errorText } from '../bridge';
import { t } from '../i18n';
import { FileIcon } from '../results/FileIcon';
import type { Hit } from '../search/types';
import { highlightPieces } from './highlight';
import { loadPreview, type PreviewResult } from './previewCache';
import './dialogs.css';

export const THUMBNAIL_KINDS = new Set(['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'heic', 'tif', 'tiff', 'pdf',
  'mp4', 'mov', 'm4v', 'avi', 'mkv', 'wmv', 'webm', 'mpg', 'mpeg']);
const TOP = 72;

export interface PreviewPanelProps {
  hit?: Hit | null;
  query?: string;
  onClose: () => void;
  onOpen?: (path: string) => void;
  onReveal?: (path: string) => void;
}

function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

// Keeps the panel beside the active row, within the window, recomputed at most once a frame:
// when the list or the window scrolls or resizes, and when the panel's own height changes (its
// text arriving makes it taller, which can push its bottom out of the window).
function useFollowActiveRow(panel: React.RefObject<HTMLDivElement>, hit: Hit | null | undefined) {
  const [shift, setShift] = useState(0);
  useEffect(() => {
    if (!hit) return;
    let frame = 0;
    const compute = () => {
      frame = 0;
      const row = document.querySelector('.result-row.is-active');
      const target = row ? row.getBoundingClientRect().top : TOP;
      const height = panel.current?.getBoundingClientRect().height || 400;
      const upper = Math.max(TOP, window.innerHeight - height - 24);
      setShift(Math.min(Math.max(target, TOP), upper) - TOP);
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(compute);
    };
    compute();
    const list = document.querySelector('.result-scroll, .result-table');
    list?.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('scroll', schedule, { passive: true });
    window.addEventListener('resize', schedule);
    const sized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
    if (panel.current) sized?.observe(panel.current);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      sized?.disconnect();
      list?.removeEventListener('scroll', schedule);
      window.removeEventListener('scroll', schedule);
      window.removeEventListener('resize', schedule);
    };
  }, [hit, panel]);
  return shift;
}

export default function PreviewPanel({ hit, query = '', onClose, onOpen, onReveal }: PreviewPanelProps) {
  const panelRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const [result, setResult] = useState<PreviewResult | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);
  const [thumb, setThumb] = useState<string | null>(null);
  const shift = useFollowActiveRow(panelRef, hit);

  const path = hit?.path ?? '';
  const ext = (hit?.ext ?? '').toLowerCase();
  const isDir = hit?.is_dir === true;

  useEffect(() => {
    if (!path) return;
    let cancelled = false;
    setResult(null);
    setError('');
    setLoading(true);
    loadPreview(path).then(
      (r) => {
        if (cancelled) return;
        setResult(r);
        setLoading(false);
      },
      (e) => {
        if (cancelled) return;
        setError(errorText(e));
        setLoading(false);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [hit, path]);

  useEffect(() => {
    setThumb(null);
    if (!path || isDir || !THUMBNAIL_KINDS.has(ext)) return;
    let cancelled = false;
    invoke<string>('thumbnail', { path, max: 640 }).then(
      (url) => {
        if (!cancelled && typeof url === 'string' && url.startsWith('data:image/')) setThumb(url);
      },
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, [hit, path, ext, isDir]);

  const content = result?.content ?? '';
  const pieces = useMemo(() => highlightPieces(content, query), [content, query]);

  useLayoutEffect(() => {
    if (!content || !query.trim()) return;
    const timer = setTimeout(() => {
      const body = bodyRef.current;
      const first = body?.querySelector('.preview-match-first');
      if (!body || !first) return;
      const bodyTop = body.getBoundingClientRect().top;
      body.scrollTop += first.getBoundingClientRect().top - bodyTop - body.clientHeight / 3;
    }, 50);
    return () => clearTimeout(timer);
  }, [content, query]);

  if (!hit) return null;
  const name = baseName(hit.path);
  let markIndex = 0;

  return (
    <div ref={panelRef} className="preview-panel" role="complementary" aria-label={t('미리 보기', 'Preview', 'プレビュー')}
         style={{ transform: `translateY(${shift}px)` }}>
      <div className="preview-header">
        <FileIcon ext={ext} isDir={isDir} title={ext ? ext.toUpperCase() : t('파일', 'File', 'ファイル')} />
        {ext && <span className="preview-ext">{ext.toUpperCase()}</span>}
        <span className="preview-title" title={hit.path}>{name}</span>
        <button type="button" className="modal-close" title={t('닫기 (Esc)', 'Close (Esc)', '閉じる (Esc)')}
                aria-label={t('닫기', 'Close', '閉じる')} onClick={onClose}>×</button>
      </div>
      <div className="preview-actions">
        <button type="button" className="chip" onClick={() => onOpen?.(hit.path)}>
          📂 {t('기본 앱으로 열기', 'Open in default app', '既定のアプリで開く')}
        </button>
        <button type="button" className="chip" onClick={() => onReveal?.(hit.path)}>
          📍 {t('위치 보기', 'Show location', '場所を表示')}
        </button>
        <button type="button" className="chip" title={t('경로 복사', 'Copy path', 'パスをコピー')}
                onClick={() => { navigator.clipboard?.writeText(hit.path).catch(() => {}); }}>
          📋 {t('경로 복사', 'Copy path', 'パスをコピー')}
        </button>
      </div>
      <div className="preview-path">{hit.path}</div>
      <div ref={bodyRef} className="preview-body">
        {thumb && <img className="preview-thumb" src={thumb} alt={name} />}
        {loading && !thumb && <div className="preview-loading">{t('미리 보기 불러오는 중...', 'Loading preview...', 'プレビューを読み込み中...')}</div>}
        {error && <div className="error-box">{error}</div>}
        {!loading && !error && result && (content ? (
          <pre className="preview-text">
            {pieces.map((p, i) => (p.mark
              ? <mark key={i} className={markIndex++ === 0 ? 'preview-match preview-match-first' : 'preview-match'}>{p.text}</mark>
              : <Fragment key={i}>{p.text}</Fragment>))}
          </pre>
        ) : !thumb && (
          <div className="preview-empty">{t('이 파일 형식은 미리 볼 수 없습니다.', "Preview isn't available for this file type.", 'このファイル形式はプレビューできません。')}</div>
        ))}
        {!loading && !error && result?.truncated && (
          <div className="preview-truncated">
            {t('파일의 일부만 보여 줍니다. 전체를 보려면 기본 앱으로 여세요.',
               'Showing part of the file. Open it in the default app to see the whole file.',
               'ファイルの一部のみ表示しています。全体を見るには既定のアプリで開いてください。')}
          </div>
        )}
      </div>
    </div>
  );
}
