// Plan status rules: tone, status line, home headline and next run.
import { nowSeconds, timeAgo } from './format.js';

const MAX_INTERVAL_HOURS = 168;

// The interval the scheduled job really runs at: at least 1 hour, at most
// 168 (the launchd job caps it there), so tone and next run agree with it.
export function intervalHours(hours) {
  const h = Number(hours);
  if (!(h >= 1)) return 1;
  return Math.min(h, MAX_INTERVAL_HOURS);
}

function periodSeconds(schedule) {
  if (!schedule) return Infinity;
  if (schedule.kind === 'daily') return 86400;
  if (schedule.kind === 'every_hours') return intervalHours(schedule.hours) * 3600;
  return Infinity;
}

export function planTone(view, now = nowSeconds()) {
  if (view.running) return 'running';
  if (view.plan.paused) return 'idle';
  const run = view.last_run;
  if (!run) return 'idle';
  if (run.outcome === 'failed') return 'bad';
  if (now - run.started > 2 * periodSeconds(view.plan.schedule)) return 'bad';
  if (run.outcome === 'warning') return 'warn';
  return 'ok';
}

export function planStatusLine(view) {
  if (view.running) return 'Backing up now…';
  if (view.plan.paused) return 'Paused';
  const run = view.last_run;
  if (!run) return 'No backup yet';
  if (run.outcome === 'failed') return `Last backup failed ${timeAgo(run.started)}`;
  if (run.outcome === 'skipped') return `Skipped ${timeAgo(run.started)}`;
  return `Backed up ${timeAgo(run.finished)}`;
}

export function homeHeadline(views, now = nowSeconds()) {
  if (views.length === 0) {
    return {
      tone: 'idle',
      title: 'Nothing is backed up yet',
      line: 'Choose a folder and ZUB Backup keeps a safe, encrypted copy of it.',
    };
  }
  const tones = views.map((v) => planTone(v, now));
  const bad = tones.filter((t) => t === 'bad').length;
  if (bad > 0) {
    return {
      tone: 'bad',
      title: bad === 1 ? '1 backup needs attention' : `${bad} backups need attention`,
      line: 'Open it to see what went wrong.',
    };
  }
  if (tones.includes('running')) {
    return { tone: 'running', title: 'Backing up now…', line: 'You can keep using your computer.' };
  }
  if (tones.includes('warn')) {
    return { tone: 'warn', title: 'Backed up, with a few warnings', line: 'Some files could not be read.' };
  }
  if (tones.every((t) => t === 'idle')) {
    return { tone: 'idle', title: 'Ready to back up', line: 'Press Back up now to make the first copy.' };
  }
  return { tone: 'ok', title: 'Everything is backed up', line: 'Your folders are safe and up to date.' };
}

// The next scheduled start as a Date, or null (manual, paused, or no
// scheduling on this system).
export function nextRun(plan, lastRun, schedulingSupported = true, now = new Date()) {
  if (plan.paused || !schedulingSupported) return null;
  const schedule = plan.schedule || {};
  if (schedule.kind === 'daily') {
    const [hour, minute] = String(schedule.at || '').split(':').map(Number);
    const next = new Date(now.getTime());
    next.setHours(hour || 0, minute || 0, 0, 0);
    if (next.getTime() <= now.getTime()) next.setDate(next.getDate() + 1);
    return next;
  }
  if (schedule.kind === 'every_hours') {
    const step = intervalHours(schedule.hours) * 3600 * 1000;
    let next = (lastRun ? lastRun.started * 1000 : now.getTime()) + step;
    if (next < now.getTime()) next += Math.ceil((now.getTime() - next) / step) * step;
    return new Date(next);
  }
  return null;
}
