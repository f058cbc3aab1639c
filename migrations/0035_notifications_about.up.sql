CREATE TABLE IF NOT EXISTS notifications (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  severity text NOT NULL DEFAULT 'info' CHECK (severity IN ('info', 'warn', 'critical')),
  audience text NOT NULL DEFAULT 'all' CHECK (audience IN ('guests', 'tenants', 'all')),
  title text NOT NULL DEFAULT '',
  body text NOT NULL DEFAULT '',
  active boolean NOT NULL DEFAULT true,
  starts_at timestamptz,
  ends_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_notifications_active ON notifications (active) WHERE active;

CREATE TABLE IF NOT EXISTS notification_dismissals (
  notification_id uuid NOT NULL REFERENCES notifications(id) ON DELETE CASCADE,
  user_id uuid NOT NULL,
  dismissed_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (notification_id, user_id)
);

CREATE TABLE IF NOT EXISTS about_sections (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  position integer NOT NULL DEFAULT 0,
  slug text NOT NULL,
  title text NOT NULL,
  body text NOT NULL DEFAULT '',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_about_sections_position ON about_sections (position);

INSERT INTO about_sections (position, slug, title, body)
SELECT v.position, v.slug, v.title, v.body FROM (VALUES
  (0, 'overview', 'Overview', $body$**vostrel** is a video hosting platform. Every upload is transcoded into an adaptive ladder and published as HLS or DASH, then delivered through an edge layer whose playback URLs are signed, token-gated and valid for a limited time only.

This console controls one tenant: its assets, transcode jobs, live streams, encoding profiles, team, billing and system health. The streaming itself is done by workers; the console tells them what to do and shows what they did.$body$),
  (1, 'assets', 'Assets & Uploads', $body$An **asset** is the unit of media: one source video with everything made from it.

Create an asset by uploading a file (uploads are resumable, so a broken connection continues where it stopped) or by giving a URL for the platform to pull. An asset only plays once a transcode has finished.

The asset page shows the status, the probed details, the renditions, subtitles and audio tracks, the player embed code and the analytics of that asset.$body$),
  (2, 'transcoding', 'Transcoding & Encoding Profiles', $body$An encoding profile tells the workers what to make. A *ladder* profile lists renditions (height, codecs, bitrates); a *passthrough* profile repackages the source without re-encoding it.

System profiles are provided by the platform: they cannot be edited, but they can be cloned into a profile of your own. With *per-title* analysis on, the bitrates of the ladder are tuned to each source.

Start a transcode from the asset page by choosing a profile; its progress shows on the asset page and on the Jobs page.$body$),
  (3, 'live', 'Live & Recording', $body$Publish a live stream over RTMP on port `1935` or over SRT on port `9000`, using one of your stream keys.

Each key can name an encoding profile for the live ladder, or the passthrough profile to forward the source as it comes.

With DVR recording switched on for a key, a finished stream becomes an ordinary asset that can be played and transcoded again.$body$),
  (4, 'subtitles', 'Subtitles', $body$Attach WebVTT subtitle tracks to an asset, each with a language code (such as `en` or `es-MX`) and a label shown in the player's menu.

Tracks are delivered through the edge together with the video. A track that is no longer wanted can be deleted from the asset page.$body$),
  (5, 'analytics', 'Analytics & QoE', $body$Each asset has its own figures: views, watch time, retention in ten deciles of the video's length, rebuffering and startup time.

Choose a window of the last 7, 30 or 90 days. Country and device breakdowns come from anonymous beacons sent by the player; no viewer is identified.$body$),
  (6, 'stream-keys', 'Stream Keys', $body$Create a stream key on the Live page. The key is shown **once**: the platform keeps only a hash of it, so copy it into your encoder straight away.

In the encoder, set the server to the live RTMP address shown next to the key and paste the key as the stream key. Revoke a key when it is no longer needed or may have leaked; a revoked key cannot publish again.$body$),
  (7, 'billing', 'Billing & Quotas', $body$Every plan has three limits: transcode seconds per month, delivered bytes per month and stored bytes. The billing page shows your usage against each of them.

When a limit is exceeded the API answers with HTTP `402` until the next month or an upgrade. To upgrade, send a manual payment request; an administrator approves it and the new plan applies at once.$body$),
  (8, 'workers', 'System & Workers', $body$The System page shows host telemetry and the status of the worker fleet, with a queue panel of waiting and running jobs.

Workers can run on the same host or on other hosts, each under the service manager. When a worker goes away, its jobs can be reclaimed so another worker picks them up.$body$),
  (9, 'updates', 'Updates', $body$Releases come as signed bundles. When a newer release is available an update badge appears, and the Updates page shows what it brings.

The update is run with `vostrel-cli`: it checks the bundle's signature, takes a snapshot, installs, restarts the services and rolls back automatically if they do not come back healthy.$body$)
) AS v(position, slug, title, body)
WHERE NOT EXISTS (SELECT 1 FROM about_sections);
