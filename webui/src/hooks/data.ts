import { useCallback, useEffect, useRef, useState, type DependencyList } from "react";
import { api } from "../lib/api";

function messageOf(e: unknown): string {
  return e && typeof e === "object" && "message" in e && (e as Error).message ? String((e as Error).message) : "error";
}

export interface AsyncState<T> {
  data: T | undefined;
  loading: boolean;
  error: string | undefined;
  reload: () => void;
}

export function useAsync<T>(loader: () => Promise<T>, inputs: DependencyList = []): AsyncState<T> {
  const [data, setData] = useState<T>();
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string>();
  const [tick, setTick] = useState(0);
  const fn = useRef(loader);
  fn.current = loader;
  useEffect(() => {
    let live = true;
    setLoading(true);
    fn.current().then(
      (d) => {
        if (!live) return;
        setData(d);
        setError(undefined);
        setLoading(false);
      },
      (e) => {
        if (!live) return;
        setError(messageOf(e));
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...inputs, tick]);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { data, loading, error, reload };
}

export function usePaged<T>(loader: (limit: number, offset: number) => Promise<T[]>, pageSize = 25) {
  const [page, setPage] = useState(0);
  const st = useAsync(() => loader(pageSize, page * pageSize), [page, pageSize]);
  const rows = st.data ?? [];
  const hasNext = st.data !== undefined && st.data.length >= pageSize;
  const hasPrev = page > 0;
  return {
    rows,
    loading: st.loading,
    error: st.error,
    page,
    pageSize,
    hasNext,
    hasPrev,
    next: () => hasNext && setPage((p) => p + 1),
    prev: () => hasPrev && setPage((p) => p - 1),
    reload: st.reload,
  };
}

export function usePolling<T>(loader: () => Promise<T>, intervalMs: number, inputs: DependencyList = []): AsyncState<T> {
  const [data, setData] = useState<T>();
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string>();
  const [tick, setTick] = useState(0);
  const fn = useRef(loader);
  fn.current = loader;
  useEffect(() => {
    let live = true;
    const run = () =>
      fn.current().then(
        (d) => {
          if (!live) return;
          setData(d);
          setError(undefined);
          setLoading(false);
        },
        (e) => {
          if (!live) return;
          setError(messageOf(e));
          setLoading(false);
        },
      );
    run();
    const id = setInterval(run, intervalMs);
    return () => {
      live = false;
      clearInterval(id);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...inputs, intervalMs, tick]);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { data, loading, error, reload };
}

export const useAsset = (id: string) => useAsync(() => api.getAsset(id), [id]);
export const useWebhooks = () => useAsync(() => api.listWebhooks());
export const useAuditEvents = () => useAsync(() => api.listAudit());
export const usePlatformSystem = () => usePolling(() => api.platformSystem(), 3000);
export const usePlatformHost = () => usePolling(() => api.platformHost(), 3000);
export const useUpdateCheck = () => useAsync(() => api.platformUpdateCheck());
export const useTeam = () => useAsync(() => api.listTeam());
export const useProfiles = () => useAsync(() => api.listProfiles());
export const useAccount = () => useAsync(() => api.account());
export const useApiKeys = () => useAsync(() => api.listAPIKeys());
export const useAssetAnalytics = (id: string, days = 30) => useAsync(() => api.assetAnalytics(id, days), [id, days]);
export const useStreamKeys = () => useAsync(() => api.listStreamKeys());
export const useLiveStreams = () => usePolling(() => api.listLiveStreams(), 5000);
