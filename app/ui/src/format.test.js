import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { escapeHtml, formatBytes, timeAgo } from './format.js';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1.0 KB'],
    [1500, '1.5 KB'],
    [9999, '10.0 KB'],
    [10000, '10 KB'],
    [999999, '1000 KB'],
    [4800000, '4.8 MB'],
    [48700000000, '49 GB'],
    [5e15, '5000 TB'],
  ])('%d bytes read %s', (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });
});

describe('timeAgo', () => {
  const now = 1_800_000_000;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(now * 1000);
  });
  afterEach(() => vi.useRealTimers());
  it.each([
    [59, 'just now'],
    [60, '1 min ago'],
    [3599, '59 min ago'],
    [3600, '1 h ago'],
    [86399, '23 h ago'],
    [86400, 'yesterday'],
    [172800, '2 days ago'],
    [-500, 'just now'],
  ])('%d s ago reads %s', (ago, text) => {
    expect(timeAgo(now - ago)).toBe(text);
  });
});

describe('escapeHtml', () => {
  it('escapes the five markup characters and keeps the rest', () => {
    expect(escapeHtml(`<img src=x onerror="alert('1')"> & é`)).toBe(
      '&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt; &amp; é',
    );
  });
  it('turns missing values and numbers into text', () => {
    expect(escapeHtml(null)).toBe('');
    expect(escapeHtml(42)).toBe('42');
  });
});
