// Building requests and reading replies, against the bytes the agent
// expects and sends (the same cases as the agent's own dispatcher tests
// where they exist).

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { command, cp949Length, parseReply, payment, print, request, signature, utf8Length }
  from '../ovtelquin-client.js';

test('requests: lengths count UTF-8 bytes', () => {
  for (const [build, expected] of [
    [() => payment('D1', '0000001000'), '0024VEVU00000012D10000001000'],
    [() => payment('***', 'VER'), '0018VEVU00000006***VER'],
    [() => payment('SC', '영수증'), '0023VEVU00000011SC영수증'],
    [() => command('LAST'), '0016VEVU00000004LAST'],
    [() => command('STOP'), '0016VEVU00000004STOP'],
    [() => command('RRUN'), '0016VEVU00000004RRUN'],
    [() => print('Receipt'), '0023VEVU00000011PRNTReceipt'],
    [() => print('합계'), '0022VEVU00000010PRNT합계'],
    [() => print(''), '0016VEVU00000004PRNT'],
    [() => signature('0138FA00', 'sign.bmp'), '0035VEVU00000023SBMP0138FA00\x1c8\x1csign.bmp'],
  ]) {
    assert.equal(build(), expected);
  }
});

test('requests at their limits', () => {
  // A body of 9987 bytes is the most four digits of total length allow.
  assert.equal(request('x'.repeat(9987)).slice(0, 16), '9999VEVU00009987');
  assert.throws(() => request('x'.repeat(9988)), RangeError);
  // Hangul counts three bytes each in UTF-8.
  assert.equal(request('가'.repeat(3329)).slice(0, 4), '9999');
  assert.throws(() => request('가'.repeat(3330)), RangeError);
  // PRNT's total (the bytes after its own field) turns to five digits
  // first, then its data length ("PRNT" and the text) does.
  assert.equal(print('x'.repeat(9983)).slice(0, 20), '9999VEVU00009987PRNT');
  assert.equal(print('x'.repeat(9984)).slice(0, 21), '10000VEVU00009988PRNT');
  assert.equal(print('x'.repeat(9995)).slice(0, 21), '10011VEVU00009999PRNT');
  assert.equal(print('x'.repeat(9996)).slice(0, 22), '10013VEVU000010000PRNT');
  const longest = 99999 - 4 - 4 - 5 - 4;
  assert.equal(print('x'.repeat(longest)).slice(0, 22), '99999VEVU000099986PRNT');
  assert.throws(() => print('x'.repeat(longest + 1)), RangeError);
});

test('requests refused before they are sent', () => {
  for (const build of [
    () => payment('D9', '1000'),
    () => payment('d1', '1000'),
    () => payment('', '1000'),
    () => command('PRNT'),
    () => signature('00\x1c1', 'a.bmp'),
  ]) {
    assert.throws(build, RangeError);
  }
  assert.throws(() => payment('D1', 1000), TypeError);
  assert.throws(() => print(null), TypeError);
});

test('replies: fields, completeness and the failure reply', () => {
  for (const [text, fields] of [
    ['0034VEVU00000022\x02OK:D10000001000 승인\x03',
     { total: '0034', result: '0000', dataLength: '0022', data: '\x02OK:D10000001000 승인\x03',
       complete: true, failure: false }],
    ['0019VEVU00030005VEVU1', { result: '0003', data: 'VEVU1', complete: true, failure: true }],
    ['0019VEVU00000005VEVU1', { result: '0000', complete: true, failure: true }],
    ['0019VEVU00990005VEVU1', { result: '0099', complete: true, failure: true }],
    ['0019VEVU00070007REQSTOP', { result: '0007', data: 'REQSTOP', complete: true, failure: false }],
    ['0019VEVU00000007RESTART', { result: '0000', data: 'RESTART', complete: true, failure: false }],
    ['0022VEVU00140010NO COMMAND', { result: '0014', complete: true, failure: false }],
    ['0012VEVU00000000', { result: '0000', data: '', complete: true, failure: false }],
    ['', { total: '', data: '', complete: false, failure: false }],
    ['0019VEVU', { result: '', complete: false, failure: false }],
  ]) {
    const reply = parseReply(text);
    assert.equal(reply.raw, text);
    for (const [name, value] of Object.entries(fields)) assert.equal(reply[name], value, `${name} of ${JSON.stringify(text)}`);
  }
});

test('byte lengths', () => {
  for (const [text, utf8, cp949] of [['', 0, 0], ['ab', 2, 2], ['승인', 6, 4], ['A결과B', 8, 6]]) {
    assert.equal(utf8Length(text), utf8, text);
    assert.equal(cp949Length(text), cp949, text);
  }
  // The LAST reply without a stored reply: 32 bytes of code page 949.
  assert.equal(cp949Length('결과데이터 파일을 열수 없습니다.'), 32);
});
