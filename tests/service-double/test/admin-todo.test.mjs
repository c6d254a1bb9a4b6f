import assert from 'node:assert/strict'
import { withDouble } from './harness.mjs'

const { test } = withDouble()

const PC1 = { name: 'pc-01', mac: 'AA:BB:CC:00:00:01', lanIP: '192.168.1.11', publicIP: '198.51.100.11', enable: true }
const PC2 = { name: 'pc-02', mac: 'AA:BB:CC:00:00:02', lanIP: '192.168.1.12', enable: false }

test('net clients: create appends, an edit with a known MAC or name replaces', async (t, double) => {
  const admin = double.client()
  await admin.signUp('admin@velmora.test')
  await admin.call('admin.netclientCreate', PC1)
  await admin.call('admin.netclientCreate', PC2)
  // Without a public IP the record carries none.
  assert.deepEqual(await admin.call('admin.netclientList'), [PC1, PC2])

  const cases = [
    ['rename, same MAC', { ...PC1, name: 'pc-01b' }, 0],
    ['new MAC, same name', { ...PC2, mac: 'AA:BB:CC:00:00:22', enable: true, publicIP: '' }, 1],
    ['both new', { name: 'pc-03', mac: 'AA:BB:CC:00:00:03', lanIP: '', publicIP: '', enable: true }, 2],
    // Empty keys never match: a blank form is a new record each time.
    ['blank form', { name: '', mac: '', lanIP: '', publicIP: '', enable: true }, 3],
    ['blank form again', { name: '', mac: '', lanIP: '', publicIP: '', enable: true }, 4],
  ]
  const expected = [PC1, PC2]
  for (const [label, record, index] of cases) {
    await admin.call('admin.netclientCreate', record)
    expected[index] = record
    assert.deepEqual(await admin.call('admin.netclientList'), expected, label)
  }

  // The list is the service's, not the caller's.
  const other = double.client()
  await other.signUp('other@velmora.test')
  assert.equal((await other.call('admin.netclientList')).length, 5)
})

test('to-do items: create, toggle, delete, each player their own list', async (t, double) => {
  const a = double.client()
  const b = double.client()
  await a.signUp('todo-a@velmora.test')
  await b.signUp('todo-b@velmora.test')

  const first = await a.call('todo.create', { text: '  buy milk ' })
  const second = await a.call('todo.create', { text: 'call mom' })
  assert.deepEqual(await a.call('todo.getAll'), [
    { id: first.id, text: '  buy milk ', completed: false },
    { id: second.id, text: 'call mom', completed: false },
  ])
  assert.deepEqual(await b.call('todo.getAll'), [])

  await a.call('todo.toggle', { id: first.id, completed: true })
  // The page sends the negation of what it shows; two quick clicks send the same value.
  await a.call('todo.toggle', { id: second.id, completed: true })
  await a.call('todo.toggle', { id: second.id, completed: true })
  assert.deepEqual((await a.call('todo.getAll')).map((t) => t.completed), [true, true])
  await a.call('todo.toggle', { id: first.id, completed: false })
  assert.deepEqual((await a.call('todo.getAll')).map((t) => t.completed), [false, true])

  // Another player's id is unknown to this one.
  for (const [procedure, input] of [['todo.toggle', { id: first.id, completed: true }], ['todo.delete', { id: first.id }]]) {
    const res = await b.rpc(procedure, input)
    assert.equal(res.status, 404, procedure)
    assert.equal(res.value.code, 'NOT_FOUND')
  }

  await a.call('todo.delete', { id: first.id })
  assert.deepEqual((await a.call('todo.getAll')).map((t) => t.text), ['call mom'])
  assert.equal((await a.rpc('todo.delete', { id: first.id })).status, 404)
})
