// Text formatting shared by every screen. Times are Unix seconds.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every text that comes from the native side goes through this before it
// enters markup.
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// Decimal units (steps of 1,000), one decimal below 10 except for bytes.
export function formatBytes(count) {
  let value = Number(count) || 0;
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const number = value < 10 && unit > 0 ? value.toFixed(1) : String(Math.round(value));
  return `${number} ${UNITS[unit]}`;
}

export function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

export function timeAgo(time) {
  const d = nowSeconds() - Number(time);
  if (!(d >= 60)) return 'just now';
  if (d < 3600) return `${Math.floor(d / 60)} min ago`;
  if (d < 86400) return `${Math.floor(d / 3600)} h ago`;
  const days = Math.floor(d / 86400);
  return days === 1 ? 'yesterday' : `${days} days ago`;
}

const DATE_FORMAT = new Intl.DateTimeFormat(undefined, {
  weekday: 'short',
  day: 'numeric',
  month: 'short',
  hour: '2-digit',
  minute: '2-digit',
});

export function formatDate(time) {
  return DATE_FORMAT.format(new Date(Number(time) * 1000));
}

// The locale's digit grouping.
export function formatCount(count) {
  return Number(count || 0).toLocaleString();
}

// Command failures arrive as plain text; anything else is turned into one.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}
