import { describe, expect, it } from 'vitest';
import {
  codexHint, codexUsable, filesParts, importedText, originField, originToSend, passwordTooShort, serviceLine, typedOrigin,
} from './ai_rules.js';

const ORIGIN = 'https://relay.zub.example';

describe('serviceLine', () => {
  it.each([
    ['no answer', null, null],
    ['unreachable, enrolment open', { reachable: false, enrollment_open: true }, 'bad'],
    ['unreachable, enrolment closed', { reachable: false, enrollment_open: false }, 'bad'],
    ['reachable, closed', { reachable: true, enrollment_open: false }, 'warn'],
    ['reachable, enrolment unknown', { reachable: true, enrollment_open: null }, 'ok'],
    ['reachable, open', { reachable: true, enrollment_open: true }, 'ok'],
  ])('%s', (_, health, tone) => {
    expect(serviceLine(health)?.tone ?? null).toBe(tone);
  });

  it('has the three texts', () => {
    expect(serviceLine({ reachable: false }).text).toBe(
      "The ZUB connection service can't be reached right now. Check your internet connection, or try again in a few minutes.");
    expect(serviceLine({ reachable: true, enrollment_open: false }).text).toBe(
      'The ZUB connection service is closed to new registrations right now. If you have connected before, Connect still works; otherwise try again later.');
    expect(serviceLine({ reachable: true, enrollment_open: null }).text).toBe('The ZUB connection service is online.');
  });
});

describe('the service address', () => {
  it.each([
    ['typed with blanks', '  https://relay.test:8443 \n', 'https://relay.test:8443', 'https://relay.test:8443'],
    ['the built-in service', ORIGIN, ORIGIN, null],
    ['the built-in service with blanks', ` ${ORIGIN} `, ORIGIN, null],
    ['cleared', '', '', null],
    ['only blanks', '   ', '', null],
    ['not https: sent as typed, the native side refuses it', 'http://evil.test', 'http://evil.test', 'http://evil.test'],
  ])('%s', (_, typed, stored, sent) => {
    const origin = typedOrigin(typed);
    expect(origin).toBe(stored);
    expect(originToSend(origin, ORIGIN)).toBe(sent);
  });

  it.each([
    ['', { origin: ORIGIN }, ORIGIN],
    ['https://relay.test', { origin: ORIGIN }, 'https://relay.test'],
    ['', null, ''],
  ])('field for origin %j', (origin, vault, shown) => {
    expect(originField(origin, vault)).toBe(shown);
  });
});

describe('passwordTooShort counts UTF-16 code units', () => {
  it.each([
    ['', true],
    ['1234567', true],
    ['12345678', false],
    ['ääääääää', false],
    ['😀😀😀a', true],
    ['😀😀😀😀', false],
  ])('%j', (password, short) => {
    expect(passwordTooShort(password)).toBe(short);
  });
});

describe('Codex', () => {
  it.each([
    ['no status', null, false, 'Then restart Codex and ask it to use zub-vault.'],
    ['found', { message: 'Not connected yet.', found: true }, true, 'Then restart Codex and ask it to use zub-vault.'],
    ['not found', { message: 'x', found: false }, false, 'Codex was not found on this computer.'],
  ])('%s', (_, codex, usable, hint) => {
    expect(codexUsable(codex)).toBe(usable);
    expect(codexHint(codex)).toBe(hint);
  });
});

describe('saved files and imports', () => {
  it.each([
    [{ count: 0, bytes: 0 }, '0', ''],
    [{ count: 0, bytes: 123 }, '0', ''],
    [{ count: 3, bytes: 4800000 }, '3', '(4.8 MB)'],
    [{ count: 1, bytes: 999 }, '1', '(999 B)'],
  ])('%j', (files, count, size) => {
    expect(filesParts(files)).toEqual({ count, size });
  });

  it('tells the imported count', () => {
    expect(importedText({ imported: 2 })).toBe('2 conversation(s) saved to your vault.');
  });
});
