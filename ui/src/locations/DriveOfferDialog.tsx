// The dialog offering newly found drives for search. It opens without taking the focus and
// leaves every key pressed outside it to the page (a query being typed, Ctrl+Z after a trash).

import { useState } from 'react';
import { Modal } from '../dialogs/Modal';
import { t } from '../notices/texts';
import { formatSize } from '../results/cells';
import type { DriveOffer, ExtraDrive } from './driveOffers';

function kindText(kind: string): string {
  if (kind === 'network') return t('네트워크 드라이브 · 5분마다 변경 확인', 'Network drive · checked for changes every 5 minutes');
  if (kind === 'removable') return t('이동식 드라이브', 'Removable drive');
  return t('드라이브', 'Drive');
}

/** The drive's line: its path, with its label in brackets when it has one. */
export function driveTitle(d: Pick<ExtraDrive, 'path' | 'label'>): string {
  return d.label ? `${d.path} (${d.label})` : d.path;
}

/** The kind line, with the volume's size when it is known. */
export function driveDetails(d: Pick<ExtraDrive, 'kind' | 'size'>): string {
  const size = typeof d.size === 'number' && Number.isFinite(d.size) && d.size > 0 ? formatSize(d.size) : '';
  return size ? `${kindText(d.kind)} · ${size}` : kindText(d.kind);
}

export function DriveOfferDialog({ offers, onAdd, onLater, onNever }: {
  offers: DriveOffer[];
  onAdd(paths: string[]): void;
  onLater(): void;
  onNever(): void;
}) {
  const [ticked, setTicked] = useState<ReadonlySet<string>>(() => new Set(offers.filter((d) => d.ticked).map((d) => d.path)));
  const toggle = (path: string) => setTicked((cur) => {
    const next = new Set(cur);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    return next;
  });
  const footer = (
    <>
      <button type="button" className="btn" onClick={onNever}>{t('다시 묻지 않기', "Don't ask again")}</button>
      <button type="button" className="btn" onClick={onLater}>{t('나중에', 'Later')}</button>
      <button type="button" className="btn btn-primary" disabled={ticked.size === 0}
              onClick={() => onAdd(offers.map((d) => d.path).filter((p) => ticked.has(p)))}>{t('추가', 'Add')}</button>
    </>
  );
  return (
    <Modal title={t('새 드라이브 발견', 'New drives found')} className="drive-offer" onClose={onLater} footer={footer} passive>
      <p className="drive-offer-note">{t('검색에 추가할 드라이브를 고르세요. 드라이브 전체는 파일 이름, 크기, 날짜로 검색됩니다.',
        'Choose the drives to add to search. Whole drives are searched by file name, size and date.')}</p>
      <div className="drive-offer-list">
        {offers.map((d) => (
          <label key={d.path} className="drive-offer-row">
            <input type="checkbox" checked={ticked.has(d.path)} onChange={() => toggle(d.path)} />
            <span>
              <span className="drive-offer-path">{driveTitle(d)}</span>
              <span className="drive-offer-kind">{driveDetails(d)}</span>
            </span>
          </label>
        ))}
      </div>
    </Modal>
  );
}
