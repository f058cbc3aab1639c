import { defineConfig } from "vitest/config";
import type { Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { pageChunkOf, sharedChunkOf } from "./scripts/chunks.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

// The build tree may live outside the source folder (CMake passes it).
const outDir = process.env.VOSTREL_WEBUI_OUT ?? path.resolve(here, "dist");

// The player overlay's stylesheet names a web font on an outside host; the
// console serves only its own files, so that face is dropped.
function dropOutsideFonts(): Plugin {
  return {
    name: "vostrel-drop-outside-fonts",
    enforce: "pre",
    transform(code, id) {
      if (!id.includes("/shaka-player/") || !id.split("?")[0].endsWith(".css")) return null;
      return { code: code.replace(/@font-face\s*{[^}]*url\(\s*["']?https?:[^}]*}/g, ""), map: null };
    },
  };
}

// The faces of the first paint (Latin Inter and the monospace regular) are
// otherwise found only once the stylesheet is applied and text laid out:
// the document asks for them at once instead.
function preloadFirstFonts(): Plugin {
  const first = [/^assets\/inter-latin-wght-normal-[\w-]+\.woff2$/, /^assets\/jetbrains-mono-latin-400-normal-[\w-]+\.woff2$/];
  return {
    name: "vostrel-preload-first-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = Object.keys(ctx.bundle ?? {});
        return first.flatMap((re) =>
          files
            .filter((f) => re.test(f))
            .map((f) => ({ tag: "link", attrs: { rel: "preload", href: "/" + f, as: "font", type: "font/woff2", crossorigin: true }, injectTo: "head" as const })),
        );
      },
    },
  };
}

function chunkOf(id: string): string | undefined {
  // The early session probe rides in the runtime chunk, evaluated first.
  if (id.includes("vite/preload-helper") || id.includes("vite/modulepreload-polyfill") || id.includes("commonjsHelpers") || id.endsWith("/src/session/early.ts")) {
    return "runtime";
  }
  if (id.includes("/node_modules/")) {
    if (/\/node_modules\/(react|react-dom|scheduler)\//.test(id)) return "react";
    if (/\/node_modules\/(motion|framer-motion|motion-dom|motion-utils)\//.test(id)) return "motion";
    if (/\/node_modules\/(react-router|cookie|set-cookie-parser)\//.test(id)) return "router";
    if (/\/node_modules\/@tanstack\//.test(id)) return "table";
    if (/\/node_modules\/shaka-player\//.test(id)) return "shaka";
    return undefined;
  }
  // Shared modules of lazy pages keep chunks of their own, named after them.
  return sharedChunkOf(id);
}

export default defineConfig({
  plugins: [dropOutsideFonts(), react(), tailwindcss(), preloadFirstFonts()],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: "assets",
    manifest: true,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
    // Font subsets stay files: inlined, every small subset would ride in the
    // first-load stylesheet whether or not a page uses its characters.
    assetsInlineLimit: (file: string) => (/\.woff2?$/.test(file) ? false : undefined),
    rollupOptions: {
      output: {
        manualChunks: chunkOf,
        chunkFileNames: (c) => `assets/${pageChunkOf(c.facadeModuleId) ?? "[name]"}-[hash].js`,
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
  },
});
