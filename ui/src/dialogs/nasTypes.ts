// Replies of the NAS and SMB commands as the dialogs read them.
export interface WhoamiResp {
  user: string;
  nas_ip: string;
  allowed_share_count: number;
}

export interface LoginResp extends WhoamiResp {
  token: string;
}

export interface RemoteStatus {
  enabled: boolean;
  url: string | null;
  indexed_count: number | null;
  server_version: string | null;
}

export interface AdminStatsResp {
  total_indexed: number;
  search_count_7d: number;
  search_count_30d: number;
  top_queries_7d: { query: string; count: number }[];
  top_users_7d: { user: string; count: number }[];
  folder_content: { path: string; total: number; with_content: number }[];
}

export interface NetConnection {
  path: string;
  name: string;
}

export interface ShareRow {
  path: string;
  accessible: boolean;
}
