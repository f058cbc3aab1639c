import { lazy, Suspense } from "react";
import type { PlayerProps } from "./types";

const PlayerImpl = lazy(() => import("./PlayerImpl"));

function Placeholder({ fill }: { fill?: boolean }) {
  return (
    <div role="status" className={`flex items-center justify-center bg-black font-mono text-xs tracking-widest text-muted ${fill ? "h-full w-full" : "aspect-video w-full"}`}>
      Loading player
    </div>
  );
}

export function PlayerLoader(props: PlayerProps) {
  return (
    <Suspense fallback={<Placeholder fill={props.fill} />}>
      <PlayerImpl {...props} />
    </Suspense>
  );
}
