// The administrator view of the settings dialog: NAS usage statistics, loaded on request.
import { useState } from 'react';
import { errorText, invoke } from '../bridge';
import { t } from '../i18n';
import type { AdminStatsResp } from './nasTypes';

export function contentPercent(withContent: number, total: number): number {
  return total > 0 ? Math.round((withContent / total) * 100) : 0;
}

function lastComponent(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

function Table(props: { head: [string, number?][]; rows: (string | number)[][] }) {
  if (props.rows.length === 0) return <div className="settings-note">{t('기록 없음', 'No records', '記録なし')}</div>;
  return (
    <table className="stats-table">
      <thead><tr>{props.head.map(([h, w]) => <th key={h} style={w ? { width: w } : undefined}>{h}</th>)}</tr></thead>
      <tbody>
        {props.rows.map((r, i) => (
          <tr key={i}>{r.map((c, j) => <td key={j} className={typeof c === 'number' || j > 0 ? 'num' : undefined}>{typeof c === 'number' ? c.toLocaleString() : c}</td>)}</tr>
        ))}
      </tbody>
    </table>
  );
}

export function AdminStats() {
  const [stats, setStats] = useState<AdminStatsResp | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const load = async () => {
    setLoading(true);
    setError('');
    try {
      setStats(await invoke<AdminStatsResp>('nas_admin_stats'));
    } catch (e) {
      setError(errorText(e));
    }
    setLoading(false);
  };
  return (
    <div className="admin-view">
      <div className="caption-row">
        <b>{t('NAS 사용 통계', 'NAS usage stats', 'NAS 利用統計')}</b>
        <button type="button" className="chip admin-load" disabled={loading} onClick={load}>
          {loading ? t('불러오는 중…', 'Loading…', '読み込み中…') : t('통계 불러오기', 'Load stats', '統計を読み込む')}
        </button>
        <span className="settings-note tiny">
          {t('(서버의 ADMIN_USERS에 있는 계정으로 로그인해야 합니다)', "(requires login with an account listed in the server's ADMIN_USERS)",
             '(サーバーの ADMIN_USERS に登録されたアカウントでのログインが必要です)')}
        </span>
      </div>
      {error && <div className="error-box">{error}</div>}
      {stats && (
        <div className="admin-stats">
          <div className="stats-summary">
            {t('색인됨', 'Indexed', 'インデックス済み')} <b>{stats.total_indexed.toLocaleString()}</b>{' · '}
            {t('검색 (7일)', 'Searches (7d)', '検索 (7日)')} <b>{stats.search_count_7d.toLocaleString()}</b>{' · '}
            {t('30일', '30d', '30日')} <b>{stats.search_count_30d.toLocaleString()}</b>
          </div>
          <h4>{t('인기 검색어 (최근 7일, 상위 20)', 'Top queries (last 7 days, top 20)', '人気の検索語 (過去 7 日、上位 20)')}</h4>
          <Table head={[[t('검색어', 'Query', '検索語')], [t('횟수', 'Count', '回数'), 80]]}
                 rows={stats.top_queries_7d.map((q) => [q.query, q.count])} />
          <h4>{t('사용자별 검색 (최근 7일)', 'Searches per user (last 7 days)', 'ユーザー別の検索 (過去 7 日)')}</h4>
          <Table head={[[t('사용자', 'User', 'ユーザー')], [t('횟수', 'Count', '回数'), 80]]}
                 rows={stats.top_users_7d.map((u) => [u.user, u.count])} />
          <h4>{t('폴더별 내용 추출 비율', 'Content extraction rate by folder', 'フォルダー別の内容抽出率')}</h4>
          <Table head={[[t('폴더', 'Folder', 'フォルダー')], [t('전체', 'Total', '合計'), 80], [t('내용', 'Content', '内容'), 80], ['%', 60]]}
                 rows={stats.folder_content.map((f) => [lastComponent(f.path), f.total, f.with_content, `${contentPercent(f.with_content, f.total)}%`])} />
        </div>
      )}
    </div>
  );
}
