import { describe, expect, it } from 'vitest';
import { keepFromValues, readSchedule, scheduleChooser, scheduleFromValues } from './schedule.js';

describe('readSchedule', () => {
  it.each([
    ['0', 6],
    ['', 6],
    ['abc', 6],
    ['-3', 1],
    ['500', 500],
    ['1.5', 1.5],
    ['12', 12],
  ])('hours field %j gives %d', (text, hours) => {
    expect(scheduleFromValues('every_hours', '', text)).toEqual({ kind: 'every_hours', hours });
  });
  it('reads the chosen radio and its fields from the form', () => {
    const root = document.createElement('div');
    root.innerHTML = scheduleChooser('s', { kind: 'every_hours', hours: 9 });
    const pick = (kind) => root.querySelectorAll('input[type="radio"]').forEach((r) => { r.checked = r.value === kind; });
    expect(readSchedule(root, 's')).toEqual({ kind: 'every_hours', hours: 9 });
    pick('daily');
    root.querySelector('#s-at').value = '';
    expect(readSchedule(root, 's')).toEqual({ kind: 'daily', at: '02:00' });
    root.querySelector('#s-at').value = '23:15';
    expect(readSchedule(root, 's')).toEqual({ kind: 'daily', at: '23:15' });
    pick('manual');
    expect(readSchedule(root, 's')).toEqual({ kind: 'manual' });
  });
  it('draws a daily schedule with its time and the default hours', () => {
    const root = document.createElement('div');
    root.innerHTML = scheduleChooser('n', { kind: 'daily', at: '04:30' });
    expect(root.querySelector('input[value="daily"]').checked).toBe(true);
    expect(root.querySelector('#n-at').value).toBe('04:30');
    expect(root.querySelector('#n-hours').value).toBe('6');
  });
});

describe('keepFromValues', () => {
  it.each([
    [{ last: '', daily: '', weekly: '4', monthly: '12' }, { last: 1, daily: 0, weekly: 4, monthly: 12 }],
    [{ last: '-2', daily: 'x', weekly: '-1', monthly: '1000' }, { last: 1, daily: 0, weekly: 0, monthly: 1000 }],
    [{ last: '3', daily: '1.5', weekly: '0', monthly: '0' }, { last: 3, daily: 1.5, weekly: 0, monthly: 0 }],
  ])('%j gives %j', (values, keep) => {
    expect(keepFromValues(values)).toEqual(keep);
  });
});
