export interface ScratchRoot {
  dir: string;
  root: string;
  work: string;
  served: string;
  run(script: string, extraEnv?: Record<string, string>): Promise<{ status: number | null; stdout: string; stderr: string }>;
  read(p: string): string;
  exists(p: string): boolean;
  canaries(): boolean;
  systemctl(): string;
  fetched(): string;
  done(): void;
}

export function scratchRoot(files?: Record<string, Buffer | string>, opts?: { packagerOnPath?: boolean; served?: string }): ScratchRoot;
