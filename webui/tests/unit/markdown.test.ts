import { describe, expect, it } from "vitest";
import { renderMarkdown } from "../../src/lib/markdown";

// Parses the output as the browser would and lists what could run code.
function dangers(html: string): string[] {
  const d = document.createElement("div");
  d.innerHTML = html;
  const out: string[] = [];
  for (const el of Array.from(d.querySelectorAll("*"))) {
    if (!["P", "H1", "H2", "H3", "UL", "LI", "A", "STRONG", "EM", "CODE"].includes(el.tagName)) out.push(`tag ${el.tagName}`);
    for (const a of Array.from(el.attributes)) {
      if (a.name.startsWith("on")) out.push(`attr ${a.name}`);
      if (!["href", "target", "rel"].includes(a.name)) out.push(`attr ${a.name}`);
      if (a.name === "href" && !/^(https?:|mailto:)/i.test(a.value)) out.push(`href ${a.value}`);
    }
  }
  return out;
}

describe("renderMarkdown", () => {
  it("renders the subset", () => {
    expect(renderMarkdown("# Title\nsome **bold** and *it* and `code`\nmore\n\n- one\n- [link](https://x.test/a?b=1&c=2)")).toBe(
      '<h1>Title</h1><p>some <strong>bold</strong> and <em>it</em> and <code>code</code> more</p><ul><li>one</li><li><a href="https://x.test/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">link</a></li></ul>',
    );
    expect(renderMarkdown("#### four")).toBe("<p>#### four</p>");
    expect(renderMarkdown(undefined)).toBe("");
    expect(renderMarkdown("- item\ntext after")).toBe("<ul><li>item</li><p>text after</p></ul>");
  });

  it.each([
    "<script>alert(1)</script>",
    "<b>bold</b>",
    "<img src=x onerror=alert(1)>",
    "[x](javascript:alert(1))",
    "[x](JaVaScRiPt:alert(1))",
    "[x]( javascript:alert(1))",
    "[x](data:text/html,<script>alert(1)</script>)",
    "[x](vbscript:msgbox)",
    '[x](https://a.test/"onmouseover="alert(1))',
    "[x](https://a.test/*a*)",
    "[**a**](https://a.test/`b`)",
    "[a](https://x.test/&#106;avascript:)",
    "`<svg onload=alert(1)>`",
    "**<iframe src=javascript:alert(1)>**",
    "\u00000\u0000 [x](https://a.test)",
  ])("nothing runnable gets through: %s", (src) => {
    const html = renderMarkdown(src);
    expect(dangers(html)).toEqual([]);
    expect(html).not.toMatch(/<script/i);
  });

  it("an unsafe link keeps only its text; a safe target keeps its ampersand", () => {
    expect(renderMarkdown("[click](javascript:alert(1))")).toBe("<p>click)</p>");
    expect(renderMarkdown("[m](mailto:a@b.c)")).toContain('href="mailto:a@b.c"');
    expect(renderMarkdown("<b>x</b>")).toBe("<p>&lt;b&gt;x&lt;/b&gt;</p>");
  });
});
