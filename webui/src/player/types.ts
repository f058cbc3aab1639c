export interface PlaybackAnswer {
  url?: string;
  // The asset the answer is for: the watch page asks by slug.
  asset_id?: string;
  expires_at?: number;
  has_output?: boolean;
  source_url?: string;
  poster_url?: string;
  subtitles?: { lang: string; label?: string; url: string }[];
}

export interface PlayerProps {
  assetId: string;
  loader?: () => Promise<PlaybackAnswer>;
  analytics?: boolean;
  fill?: boolean;
}
