// The schedule choices and the keep numbers of the plan forms.
import { escapeHtml } from './format.js';

export const DEFAULT_AT = '02:00';
export const DEFAULT_HOURS = 6;

export function scheduleChooser(prefix, schedule) {
  const kind = schedule?.kind ?? 'daily';
  const at = kind === 'daily' && schedule.at ? schedule.at : DEFAULT_AT;
  const hours = kind === 'every_hours' ? schedule.hours : DEFAULT_HOURS;
  const checked = (k) => (k === kind ? ' checked' : '');
  const name = `${prefix}-kind`;
  return `
    <label class="choice"><input type="radio" name="${name}" value="daily"${checked('daily')}>
      Every day at <input type="time" id="${prefix}-at" value="${escapeHtml(at)}"></label>
    <label class="choice"><input type="radio" name="${name}" value="every_hours"${checked('every_hours')}>
      Every <input type="number" id="${prefix}-hours" class="small-number" min="1" max="168" value="${escapeHtml(hours)}"> hours</label>
    <label class="choice"><input type="radio" name="${name}" value="manual"${checked('manual')}>
      Only when I press Back up now</label>`;
}

// The schedule from the raw field values.
export function scheduleFromValues(kind, atText, hoursText) {
  if (kind === 'daily') return { kind: 'daily', at: atText || DEFAULT_AT };
  if (kind === 'every_hours') {
    const hours = String(hoursText ?? '').trim() === '' ? NaN : Number(hoursText);
    const value = !hours ? DEFAULT_HOURS : hours; // empty, zero or not a number
    return { kind: 'every_hours', hours: Math.max(value, 1) };
  }
  return { kind: 'manual' };
}

export function readSchedule(root, prefix) {
  const chosen = root.querySelector(`input[name="${prefix}-kind"]:checked`);
  return scheduleFromValues(
    chosen ? chosen.value : 'manual',
    root.querySelector(`#${prefix}-at`)?.value ?? '',
    root.querySelector(`#${prefix}-hours`)?.value ?? '',
  );
}

function keepNumber(text) {
  const n = String(text ?? '').trim() === '' ? 0 : Number(text);
  return Number.isNaN(n) || n < 0 ? 0 : n;
}

// Empty, non-numeric and negative fields count as 0; at least one latest
// snapshot is always kept.
export function keepFromValues(values) {
  return {
    last: Math.max(keepNumber(values.last), 1),
    daily: keepNumber(values.daily),
    weekly: keepNumber(values.weekly),
    monthly: keepNumber(values.monthly),
  };
}

// The schedule with only the members of its kind, for comparisons.
export function normalSchedule(schedule) {
  if (schedule?.kind === 'daily') return { kind: 'daily', at: schedule.at };
  if (schedule?.kind === 'every_hours') return { kind: 'every_hours', hours: schedule.hours };
  return { kind: schedule?.kind ?? 'manual' };
}
