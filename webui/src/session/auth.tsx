import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Navigate, Outlet, useLocation } from "react-router";
import { ApiError, apiRequest } from "../lib/transport";
import type { SignInProof } from "../lib/challenge";
import { Status } from "../components/kit";
import { wantsTenantSession } from "./early";

export interface Capabilities {
  live?: boolean;
  webhooks?: boolean;
  passthrough?: boolean;
  custom_domain?: boolean;
  store?: boolean;
  stream?: boolean;
  public_counts_hidden?: boolean;
  rendition_downloads?: boolean;
}

export interface SessionUser {
  user_id: string;
  tenant_id: string;
  role: "owner" | "member" | "viewer" | string;
  capabilities: Capabilities;
  impersonated_by: string;
}

interface AuthValue {
  user: SessionUser | null;
  loading: boolean;
  maintenance: string | null;
  reload: () => Promise<void>;
  ensureBootstrapped: () => void;
  login: (email: string, password: string, code?: string, proof?: SignInProof) => Promise<void>;
  logout: () => Promise<void>;
}

const AuthContext = createContext<AuthValue | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<SessionUser | null>(null);
  const [loading, setLoading] = useState(true);
  const [maintenance, setMaintenance] = useState<string | null>(null);
  const started = useRef(false);

  const reload = useCallback(async () => {
    started.current = true;
    setLoading(true);
    try {
      const me = await apiRequest<SessionUser>("GET", "/me");
      setUser(me);
      setMaintenance(null);
    } catch (e) {
      if (e instanceof ApiError && e.status === 503) setMaintenance(e.message);
      else setUser(null);
    } finally {
      setLoading(false);
    }
  }, []);

  const ensureBootstrapped = useCallback(() => {
    if (!started.current) void reload();
  }, [reload]);

  useEffect(() => {
    if (wantsTenantSession(window.location.pathname)) ensureBootstrapped();
  }, [ensureBootstrapped]);

  const login = useCallback(
    async (email: string, password: string, code?: string, proof?: SignInProof) => {
      const body: Record<string, string | number> = { email, password, ...proof };
      if (code) body.code = code;
      await apiRequest("POST", "/auth/login", body);
      await reload();
    },
    [reload],
  );

  const logout = useCallback(async () => {
    try {
      await apiRequest("POST", "/auth/logout");
    } catch {
      // signed out locally all the same
    }
    setUser(null);
  }, []);

  const value = useMemo(
    () => ({ user, loading, maintenance, reload, ensureBootstrapped, login, logout }),
    [user, loading, maintenance, reload, ensureBootstrapped, login, logout],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthValue {
  const ctx = useContext(AuthContext);
  if (!ctx) throw new Error("useAuth must be used within an AuthProvider");
  return ctx;
}

export function AppGuard() {
  const { user, loading, ensureBootstrapped } = useAuth();
  const loc = useLocation();
  useEffect(() => ensureBootstrapped(), [ensureBootstrapped]);
  if (loading) return <Status>AUTHENTICATING…</Status>;
  if (!user) return <Navigate replace to={`/login?next=${encodeURIComponent(loc.pathname + loc.search)}`} />;
  return <Outlet />;
}

// A capability flag counts only when exactly true; the file store counts
// unless exactly false.
export function hasCapability(user: SessionUser | null, flag: keyof Capabilities): boolean {
  const v = user?.capabilities?.[flag];
  return flag === "store" ? v !== false : v === true;
}
