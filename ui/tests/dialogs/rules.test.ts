// The dialogs' pure rules: NAS addresses and share names, failed-listing and sign-in texts,
// generated copy names, preview highlighting with its mark cap.
import { describe, expect, test } from 'vitest';
import { copyName, queryPart } from '../../src/dialogs/copyName';
import { highlightPieces, highlightTerms, MAX_MARKS } from '../../src/dialogs/highlight';
import { isOtherAccount, isPlainHttp, loginErrorText, needsSignIn, normalizeSmbHost, serverHost, shareNameOf } from '../../src/dialogs/smbText';
import { linesOf } from '../../src/dialogs/SettingsModal';

describe('NAS address', () => {
  test.each([
    ['  192.168.0.10  ', '192.168.0.10'],
    ['smb://nas.local/share/sub', 'nas.local'],
    ['SMB://nas.local', 'nas.local'],
    ['//nas/share', 'nas'],
    ['\\\\nas\\share', 'nas'],
    ['smb://user:secret@nas.local/share', 'nas.local'],
    ['user@nas.local', 'user@nas.local'],
    ['a:b@c:d@host/x', 'host'],
    ['smb://', ''],
    ['', ''],
  ])('%j gives %j', (typed, host) => {
    expect(normalizeSmbHost(typed)).toBe(host);
  });
});

describe('share name', () => {
  test('a share name is kept without leading or trailing slashes', () => {
    expect(shareNameOf(' /purchase/ ')).toEqual({ name: 'purchase' });
    expect(shareNameOf('   ')).toEqual({ name: '' });
  });
  test.each(['purchase/2024', 'purchase\\2024', '/a/b'])('a path below a share (%j) is refused', (typed) => {
    expect(shareNameOf(typed)).toHaveProperty('error');
  });
});

describe('failure texts', () => {
  test.each([
    ['Access is denied.', true],
    ['NT_STATUS_LOGON_FAILURE: logon failure', true],
    ['error 1326 while listing', true],
    // The core's own sign-in texts, as the real server's refusals reach the page.
    ['Login failed: Check your username/password (error 1326)', true],
    ['로그인 실패: 아이디/비밀번호를 확인하세요 (오류 1326)', true],
    ['Login failed: NAS not found. Check the address and network connection (error 53)', false],
    ['If sign-in is required, log in via File Explorer first and retry.', true],
    ['액세스가 거부되었습니다', true],
    ['The server has no shared folders.', false],
    ['error 50', false],
  ])('listing failure %j asks for sign-in: %s', (text, expected) => {
    expect(needsSignIn(text)).toBe(expected);
  });

  test('the other-account markers of the three languages are recognised', () => {
    expect(isOtherAccount('The host is connected with a different account.')).toBe(true);
    expect(isOtherAccount('이미 다른 계정으로 연결되어 있습니다')).toBe(true);
    expect(isOtherAccount('別のアカウントで接続されています')).toBe(true);
    expect(isOtherAccount('wrong password')).toBe(false);
  });

  test('a rate-limited sign-in names the wait when the server gives it', () => {
    expect(loginErrorText('HTTP 429: 30 초 후 다시 시도')).toContain('30');
    const noNumber = loginErrorText('HTTP 429 Too Many Requests');
    expect(noNumber).not.toContain('429');
    expect(loginErrorText('wrong password')).toBe('wrong password');
  });

  test('plain http is told apart from https', () => {
    expect(isPlainHttp('http://nas:8080')).toBe(true);
    expect(isPlainHttp('https://nas:8443')).toBe(false);
    expect(isPlainHttp('not a url')).toBe(true);
    expect(serverHost('http://10.0.0.5:8080/')).toBe('10.0.0.5');
    expect(serverHost('nonsense')).toBeNull();
  });
});

describe('generated copy name', () => {
  const at = new Date(2025, 2, 3, 9, 5, 7);
  test('an empty query gives two underscores in a row', () => {
    expect(copyName('', at, 'SearchResults')).toBe('SearchResults__20250303_090507');
  });
  test('characters a file name cannot hold become "_"; the query is cut to 20 first', () => {
    expect(queryPart('a/b:c*')).toBe('a_b_c_');
    expect(queryPart('  <x>"y"|z?\\  ')).toBe('_x__y__z__');
    expect(queryPart('abcdefghijklmnopqrstuvwxyz')).toBe('abcdefghijklmnopqrst');
    expect(queryPart('가나다라마바사아자차카타파하가나다라마바사')).toHaveLength(20);
    expect(copyName('보고서', new Date(2025, 11, 31, 23, 59, 59), '검색결과')).toBe('검색결과_보고서_20251231_235959');
  });
});

describe('preview highlighting', () => {
  const marked = (text: string, query: string) => highlightPieces(text, query).filter((p) => p.mark).map((p) => p.text);

  test.each([
    ['a', []],
    ['%_?', []],
    ['%% __ ?? x', []],
    ['50%', ['50']],
    ['  Report  budget ', ['Report', 'budget']],
  ])('query %j marks the terms %j', (query, terms) => {
    expect(highlightTerms(query)).toEqual(terms);
  });

  test('the longer term wins at one position and the text keeps its own case', () => {
    expect(marked('xABCx ab', 'ab abc')).toEqual(['ABC', 'ab']);
  });

  test('marks stop after 200 and the rest stays plain text', () => {
    const text = 'foo '.repeat(250);
    const pieces = highlightPieces(text, 'foo');
    expect(pieces.filter((p) => p.mark)).toHaveLength(MAX_MARKS);
    expect(pieces.map((p) => p.text).join('')).toBe(text);
  });

  test('markup in a file is a piece of text like any other', () => {
    const text = '<img src=x onerror=alert(1)> report';
    expect(highlightPieces(text, 'report')).toEqual([
      { text: '<img src=x onerror=alert(1)> ', mark: false },
      { text: 'report', mark: true },
    ]);
  });
});

test('exclusion lines are trimmed and blank ones dropped', () => {
  expect(linesOf('  /a/b  \n\n   \n/c\n')).toEqual(['/a/b', '/c']);
});
