import { useParams } from "react-router";
import { api } from "../../lib/api";
import { PlayerLoader } from "../../player/PlayerLoader";
import { UUID_RE } from "../../player/renewal";

export function WatchPage() {
  const { slug = "" } = useParams();
  if (!slug || UUID_RE.test(slug)) {
    return (
      <div className="flex h-screen w-screen items-center justify-center bg-black p-6 text-center text-white/80">
        This video can only be opened by its share link, not its id.
      </div>
    );
  }
  return (
    <div className="h-screen w-screen bg-black">
      <PlayerLoader key={slug} assetId={slug} loader={() => api.publicPlayback(slug)} analytics fill />
    </div>
  );
}
