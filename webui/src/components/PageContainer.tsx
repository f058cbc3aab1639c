import type { ReactNode } from "react";

const WIDTH = { form: "mx-auto w-full max-w-[48rem]", wide: "mx-auto w-full max-w-screen-2xl", full: "w-full" };

export function PageContainer({ variant = "wide", className = "", children }: { variant?: "form" | "wide" | "full"; className?: string; children: ReactNode }) {
  return <div className={`${WIDTH[variant]} ${className}`}>{children}</div>;
}
