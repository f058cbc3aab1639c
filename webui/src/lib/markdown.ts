// A small Markdown subset rendered from escaped text only: headings, lists,
// paragraphs, links (http, https and mailto only), bold, italic and code.

function escapeHtml(s: string): string {
  return s
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

const SAFE_LINK = /^(https?:|mailto:)/i;

function emphasis(s: string): string {
  return s
    .replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
    .replace(/\*([^*]+)\*/g, "<em>$1</em>")
    .replace(/`([^`]+)`/g, "<code>$1</code>");
}

// Links first; their targets are set aside so that emphasis never runs
// inside an attribute.
function inline(s: string): string {
  const anchors: string[] = [];
  s = s.replace(/\[([^\]]*)\]\(([^\s)]+)\)/g, (_m, text: string, target: string) => {
    const href = target.replace(/&amp;/g, "&").trim();
    if (!SAFE_LINK.test(href)) return text;
    anchors.push(`<a href="${escapeHtml(href)}" target="_blank" rel="noopener noreferrer">${emphasis(text)}</a>`);
    return `\u0000${anchors.length - 1}\u0000`;
  });
  return emphasis(s).replace(/\u0000(\d+)\u0000/g, (_m, i: string) => anchors[Number(i)]);
}

export function renderMarkdown(src: string | null | undefined): string {
  const lines = escapeHtml((src ?? "").replace(/\u0000/g, "")).split(/\r?\n/).map((l) => l.trim());
  const out: string[] = [];
  let para: string[] = [];
  let inList = false;
  const closePara = () => {
    if (para.length) out.push(`<p>${inline(para.join(" "))}</p>`);
    para = [];
  };
  const closeList = () => {
    if (inList) out.push("</ul>");
    inList = false;
  };
  for (const line of lines) {
    const h = /^(#{1,3})\s+(.+)$/.exec(line);
    if (h) {
      closePara();
      closeList();
      const n = h[1].length;
      out.push(`<h${n}>${inline(h[2])}</h${n}>`);
      continue;
    }
    const li = /^[-*]\s+(.*)$/.exec(line);
    if (li) {
      closePara();
      if (!inList) {
        out.push("<ul>");
        inList = true;
      }
      out.push(`<li>${inline(li[1])}</li>`);
      continue;
    }
    if (line === "") {
      closePara();
      closeList();
      continue;
    }
    para.push(line);
  }
  closePara();
  closeList();
  return out.join("");
}
