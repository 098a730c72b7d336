// What each change of the account's feed does to this browser's offline copy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { storeChange } from './local-db.js';

test('each change of the feed becomes a write or a removal of the copy, or nothing', () => {
  const cases = [
    [{ table: 'conversations', row_id: 4, op: 'INSERT', data: '{"title":"Trip","user_id":1}', at: '2026-01-02 03:04:05' },
      { store: 'conversations', put: { id: 4, title: 'Trip', updated_at: '2026-01-02 03:04:05' } }],
    [{ table: 'messages', row_id: 9, op: 'INSERT', data: '{"conv_id":4,"role":"user","content":"Hi"}' },
      { store: 'messages', put: { id: 9, conversation_id: 4, role: 'user', content: 'Hi' } }],
    [{ table: 'memory', row_id: 2, op: 'UPSERT', data: { key: 'pet', value: 'cat', type: 'facts', pinned: 0, updated_at: 'x' } },
      { store: 'memory', put: { id: 2, key: 'pet', value: 'cat', type: 'facts', pinned: 0, updated_at: 'x' } }],
    [{ table: 'memory', row_id: 2, op: 'delete', data: '{}' }, { store: 'memory', remove: 2 }],
    [{ table: 'conversations', row_id: 4, op: 'DELETE', data: 'not json' }, { store: 'conversations', remove: 4 }],
    // Nothing the copy keeps, or a change it cannot place.
    [{ table: 'settings', row_id: 1, op: 'UPSERT', data: '{"key":"theme"}' }, null],
    [{ table: 'messages', row_id: 3, op: 'INSERT', data: '{"role":"user"}' }, null],
    [{ table: 'memory', row_id: 5, op: 'UPSERT', data: 'not json' }, null],
    [{ table: 'conversations', row_id: 0, op: 'INSERT', data: '{}' }, null],
    [{ table: 'conversations', row_id: '7', op: 'INSERT', data: '{}' }, { store: 'conversations', put: { id: 7, title: 'New Chat', updated_at: null } }],
    [null, null],
  ];
  for (const [change, expected] of cases) assert.deepEqual(storeChange(change), expected, JSON.stringify(change));
});
