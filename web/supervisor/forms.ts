// The checks and conversions behind the supervisor page's forms. They catch
// what can be told before anything is sent; the native side checks again and
// its refusals are shown as they come.

/** The words shown when the server URL cannot be used, or null when it can be sent. */
export function serverUrlProblem(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "") return "Enter the server's address, for example https://korvane.example.com.";
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return `"${trimmed}" is not a complete address: it needs a scheme and a host, for example https://korvane.example.com.`;
  }
  if (url.protocol === "http:" && !isLoopbackHost(url.hostname)) {
    return "Plain http is only allowed for this computer (localhost, 127.0.0.1 or [::1]); use https for any other server.";
  }
  return null;
}

const PROXY_SCHEMES = ["http:", "https:", "socks4:", "socks4a:", "socks5:", "socks5h:"];

/** The words shown when a proxy URL cannot be used, or null when it can be sent. */
export function proxyUrlProblem(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "") return "Enter the proxy's address, for example http://proxy.example:3128.";
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return `"${trimmed}" is not a complete proxy address: it needs a scheme and a host, for example http://proxy.example:3128.`;
  }
  if (!PROXY_SCHEMES.includes(url.protocol.toLowerCase())) {
    return `A proxy address starts with http://, https://, socks4://, socks4a://, socks5:// or socks5h://, not ${url.protocol}//.`;
  }
  if (url.hostname === "") return `"${trimmed}" names no host.`;
  return null;
}

function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  if (h === "localhost" || h === "[::1]" || h === "::1") return true;
  const parts = h.split(".");
  return parts.length === 4 && parts[0] === "127" && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
}

/** Arguments typed one per line; blank lines are dropped. */
export function linesToList(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.replace(/\r$/, ""))
    .filter((l) => l.trim() !== "");
}

export function listToLines(list: readonly string[]): string {
  return list.join("\n");
}

/** KEY=VALUE lines into an environment; the first bad line is the error. */
export function parseEnvLines(text: string): { env: Record<string, string> } | { error: string } {
  const env: Record<string, string> = {};
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].replace(/\r$/, "");
    if (line.trim() === "") continue;
    const eq = line.indexOf("=");
    if (eq <= 0) return { error: `Environment line ${i + 1} needs the form NAME=value.` };
    env[line.slice(0, eq)] = line.slice(eq + 1);
  }
  return { env };
}

export function envToLines(env: Record<string, string>): string {
  return Object.entries(env)
    .map(([k, v]) => `${k}=${v}`)
    .join("\n");
}

/** Comma-separated words into a list (spaces around each word dropped). */
export function wordsToList(text: string): string[] {
  return text
    .split(",")
    .map((w) => w.trim())
    .filter((w) => w !== "");
}

/**
 * The words shown when a trusted-command pattern cannot be saved, or null.
 * A pattern must match whole commands: it begins with "^" and ends with "$",
 * and so does each branch of a top-level "|" (otherwise one branch matches
 * any command that merely contains it).
 */
export function rulePatternProblem(pattern: string): string | null {
  if (pattern.trim() === "") return "The command pattern is empty.";
  const branches = topLevelBranches(pattern);
  if (branches === null) return "The command pattern has unbalanced brackets or parentheses.";
  for (const b of branches) {
    if (!b.startsWith("^") || !b.endsWith("$") || b.endsWith("\\$")) {
      return branches.length > 1
        ? `Each alternative of the pattern must begin with "^" and end with "$": "${b}" does not.`
        : 'The command pattern must begin with "^" and end with "$", so that it matches whole commands.';
    }
  }
  try {
    new RegExp(pattern);
  } catch (e) {
    return `The command pattern is not a valid regular expression: ${(e as Error).message}`;
  }
  return null;
}

function topLevelBranches(pattern: string): string[] | null {
  const out: string[] = [];
  let depth = 0;
  let inClass = false;
  let start = 0;
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === "\\") {
      i++;
      continue;
    }
    if (inClass) {
      if (c === "]") inClass = false;
      continue;
    }
    if (c === "[") inClass = true;
    else if (c === "(") depth++;
    else if (c === ")") {
      if (--depth < 0) return null;
    } else if (c === "|" && depth === 0) {
      out.push(pattern.slice(start, i));
      start = i + 1;
    }
  }
  if (depth !== 0 || inClass) return null;
  out.push(pattern.slice(start));
  return out;
}

/** A whole number from 0 up, or null when the text is not one. */
export function wholeNumber(text: string, max = 4294967295): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) && n <= max ? n : null;
}
