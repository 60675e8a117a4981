import { describe, expect, it } from 'vitest';
import { checkNewPlan, nameFromFolder, restoreDestination } from './dialogs.js';
import { keyConfirmed, lastGroup, showRecoveryKey } from './overlay.js';

describe('nameFromFolder', () => {
  it.each([
    ['/Volumes/Work/Projects', 'Projects'],
    ['/Volumes/Work/Projects/', 'Projects'],
    ['C:\\Users\\Dana\\Music', 'Music'],
    ['/', '/'],
  ])('%s gives %s', (path, name) => {
    expect(nameFromFolder(path)).toBe(name);
  });
});

describe('checkNewPlan', () => {
  const base = { source: '/a', repository: '/b', existing: false, password: 'longenough', repeat: 'longenough' };
  it.each([
    ['no source', { source: '' }, 'Choose the folder to back up and where to keep the backups.'],
    ['no repository, short password', { repository: '', password: 'x' }, 'Choose the folder to back up and where to keep the backups.'],
    ['7 characters, repeat differs', { password: '1234567', repeat: 'other' }, 'Use a password of at least 8 characters.'],
    ['8 UTF-16 units in 4 emoji', { password: '😀😀😀😀', repeat: '😀😀😀😀' }, ''],
    ['7 units: 3 emoji and a letter', { password: '😀😀😀a', repeat: '😀😀😀a' }, 'Use a password of at least 8 characters.'],
    ['passwords differ', { repeat: 'longenougH' }, 'The passwords do not match.'],
    ['existing with an empty password', { existing: true, password: '', repeat: 'x' }, ''],
    ['all good', {}, ''],
  ])('%s', (_, change, text) => {
    expect(checkNewPlan({ ...base, ...change })).toBe(text);
  });
});

describe('restoreDestination', () => {
  it.each([
    ['/Volumes/Spare', 'Photos', '/Volumes/Backup/photos', 12, '/Volumes/Spare/Photos snapshot 12'],
    ['/Volumes/Spare/', 'Photos', '/Volumes/Backup/photos', 12, '/Volumes/Spare/Photos snapshot 12'],
    ['E:\\Restores', 'Photos', 'E:\\zub-backups\\Photos', 3, 'E:\\Restores\\Photos snapshot 3'],
    ['E:\\', 'Photos', 'E:\\zub-backups\\Photos', 3, 'E:\\Photos snapshot 3'],
    ['/Volumes/Spare', '../etc/x', '/r', 1, '/Volumes/Spare/..-etc-x snapshot 1'],
    ['/Volumes/Spare', 'a\\b\u0000c\nd', '/r', 1, '/Volumes/Spare/a-b-c-d snapshot 1'],
  ])('%s + %j', (folder, name, repo, seq, dest) => {
    expect(restoreDestination(folder, name, repo, seq)).toBe(dest);
  });
});

describe('recovery key', () => {
  const key = 'K7QD-M2XR-9FTA-PL4W';
  it('takes the last group after blanks and dashes', () => {
    expect(lastGroup(`  ${key} -  `)).toBe('PL4W');
    expect(lastGroup('AAAA BBBB\tcccc')).toBe('cccc');
  });
  it.each([
    ['  pl4w  ', true],
    ['PL4W', true],
    ['PL4', false],
    ['9FTA', false],
  ])('%j confirms: %s', (typed, ok) => {
    expect(keyConfirmed(typed, key)).toBe(ok);
  });
  it('stays locked and enables "I stored it" only on the last group', () => {
    const overlay = showRecoveryKey(key);
    const field = overlay.box.querySelector('[data-confirm]');
    const button = overlay.box.querySelector('[data-stored]');
    expect(field.getAttribute('placeholder')).toBe('••••');
    expect(field.getAttribute('autocomplete')).toBe('off');
    expect(button.disabled).toBe(true);
    overlay.layer.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(document.querySelector('.overlay')).not.toBeNull();
    field.value = ' pl4w ';
    field.dispatchEvent(new Event('input'));
    expect(button.disabled).toBe(false);
    button.click();
    expect(document.querySelector('.overlay')).toBeNull();
  });
});
