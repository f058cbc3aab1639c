// The operator session, learned only by probing (the cookie is not
// readable), and its guard. The frame and the sign-in page both read it.
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from "react";
import { Navigate, Outlet } from "react-router";
import { Status } from "../components/kit";
import { api } from "../lib/api";
import type { SignInProof } from "../lib/challenge";
import type { OperatorLogin } from "../lib/views";

interface PlatformAuth {
  authed: boolean;
  user: OperatorLogin | null;
  loading: boolean;
  login: (email: string, password: string, code?: string, proof?: SignInProof) => Promise<void>;
  logout: () => Promise<void>;
}

const Ctx = createContext<PlatformAuth | null>(null);

export function PlatformAuthProvider({ children }: { children?: ReactNode }) {
  const [authed, setAuthed] = useState(false);
  const [user, setUser] = useState<OperatorLogin | null>(null);
  const [loading, setLoading] = useState(true);
  useEffect(() => {
    let live = true;
    setLoading(true);
    api.platformTenants().then(
      () => {
        if (!live) return;
        setAuthed(true);
        setLoading(false);
      },
      () => {
        if (!live) return;
        setAuthed(false);
        setUser(null);
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  const login = useCallback(async (email: string, password: string, code?: string, proof?: SignInProof) => {
    const r = await api.platformLogin(email, password, code ?? "", proof);
    setUser({ email: String(r?.email ?? email), name: String(r?.name ?? "") });
    setAuthed(true);
  }, []);
  const logout = useCallback(async () => {
    try {
      await api.platformLogout();
    } catch {
      // signed out locally either way
    }
    setAuthed(false);
    setUser(null);
  }, []);
  return <Ctx.Provider value={{ authed, user, loading, login, logout }}>{children ?? <Outlet />}</Ctx.Provider>;
}

export function usePlatformAuth(): PlatformAuth {
  const c = useContext(Ctx);
  if (!c) throw new Error("usePlatformAuth must be used within a PlatformAuthProvider");
  return c;
}

export function PlatformGuard() {
  const { authed, loading } = usePlatformAuth();
  if (loading) return <Status>VERIFYING PLATFORM ACCESS…</Status>;
  if (!authed) return <Navigate replace to="/platform/login" />;
  return <Outlet />;
}

