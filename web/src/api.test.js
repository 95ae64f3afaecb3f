import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const notify = vi.hoisted(() => vi.fn())
vi.mock('./widgets/notify.js', () => ({ notify }))

const respond = (status, body) =>
  Promise.resolve(new Response(body === undefined ? '' : JSON.stringify(body), { status }))

describe('api client', () => {
  let api
  beforeEach(async () => {
    vi.resetModules()
    notify.mockReset()
    ;({ api } = await import('./api.js'))
    vi.spyOn(window.location, 'assign').mockImplementation(() => {})
  })
  afterEach(() => vi.restoreAllMocks())

  it('sends state changes as same-origin JSON POSTs and returns the answer', async () => {
    const fetchMock = vi.spyOn(globalThis, 'fetch').mockImplementation(() => respond(200, { started: true }))
    expect(await api.post('/api/scan', { drive_ids: [1, 2] })).toEqual({ started: true })
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('/api/scan')
    expect(init).toMatchObject({ method: 'POST', credentials: 'same-origin', body: '{"drive_ids":[1,2]}' })
    expect(init.headers['Content-Type']).toBe('application/json')
    await api.get('/api/files', { query: { page: 2, search: 'a b', drive_ids: [3, 4], none: null } })
    expect(fetchMock.mock.calls[1][0]).toBe('/api/files?page=2&search=a+b&drive_ids=3&drive_ids=4')
    expect(fetchMock.mock.calls[1][1].body).toBeUndefined()
  })

  it('shows the server error sentence, except for quiet calls', async () => {
    vi.spyOn(globalThis, 'fetch').mockImplementation(() => respond(400, { error: 'That folder does not exist.' }))
    await expect(api.post('/api/x')).rejects.toMatchObject({ status: 400, message: 'That folder does not exist.' })
    expect(notify).toHaveBeenCalledWith('negative', 'That folder does not exist.')
    notify.mockReset()
    await expect(api.get('/api/x', { quiet: true })).rejects.toMatchObject({ status: 400 })
    expect(notify).not.toHaveBeenCalled()
  })

  it('explains a body without an error field and an unreachable server', async () => {
    vi.spyOn(globalThis, 'fetch').mockImplementationOnce(() => Promise.resolve(new Response('<html>', { status: 500 })))
    await expect(api.get('/api/x')).rejects.toMatchObject({ status: 500 })
    expect(notify.mock.calls[0][1]).toMatch(/HTTP 500/)
    globalThis.fetch.mockImplementationOnce(() => Promise.reject(new TypeError('Failed to fetch')))
    await expect(api.get('/api/x')).rejects.toMatchObject({ status: 0 })
    expect(notify.mock.calls[1][1]).toBe('Pilvar is not responding. Is it still running?')
  })

  it('reports a refused or logged-out session once, even for quiet calls, and sends 401 to the login page', async () => {
    vi.spyOn(globalThis, 'fetch').mockImplementation(() => respond(403, { error: 'bad token' }))
    await expect(api.get('/api/job', { quiet: true })).rejects.toMatchObject({ status: 403 })
    await expect(api.get('/api/job', { quiet: true })).rejects.toMatchObject({ status: 403 })
    expect(notify).toHaveBeenCalledTimes(1)
    expect(notify.mock.calls[0][1]).toMatch(/refused.*\(bad token\)$/)
    expect(window.location.assign).not.toHaveBeenCalled()

    globalThis.fetch.mockImplementation(() => respond(200, {}))
    await api.get('/api/job')
    globalThis.fetch.mockImplementation(() => respond(401, { error: 'login required' }))
    await expect(api.get('/api/job', { quiet: true })).rejects.toMatchObject({ status: 401 })
    expect(notify).toHaveBeenCalledTimes(2)
    expect(window.location.assign).toHaveBeenCalledWith('/login')
  })
})
