import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  createJobMonitor,
  MSG_BUSY,
  MSG_DETECT_DUPES,
  MSG_FORCE_FAILED,
  MSG_FORCE_STOPPED,
  MSG_STOP_REQUESTED,
} from './job_monitor.js'

// A stand-in for the server's job endpoints, answering like the real ones.
function fakeServer() {
  const server = {
    job: { kind: 'idle', running: false, busy: false, paused: false, phase: '', message: '', error: null, determinate: false, fraction: 0, eta_seconds: null, rate: 0, needs_restart: false, label: '' },
    force_result: true,
    calls: [],
    api: {
      get: vi.fn(async (path) => {
        server.calls.push(['GET', path])
        return { ...server.job }
      }),
      post: vi.fn(async (path) => {
        server.calls.push(['POST', path])
        if (path === '/api/job/force_stop') return { stopped: server.force_result }
        if (path === '/api/job/pause') server.job.paused = true
        if (path === '/api/job/resume') server.job.paused = false
        return { ...server.job }
      }),
    },
    start(over = {}) {
      Object.assign(server.job, { kind: 'scan', running: true, busy: true, phase: 'scanning', message: 'working', error: null }, over)
    },
    finish(over = {}) {
      Object.assign(server.job, { running: false, busy: false, paused: false }, over)
    },
  }
  return server
}

function setup(hooks = {}) {
  const server = fakeServer()
  const notify = vi.fn()
  const monitor = createJobMonitor({
    api: server.api,
    notify,
    clock: () => Date.now() / 1000,
    hooks,
  })
  return { server, notify, monitor }
}

// Lets the timer callbacks' awaited requests settle.
async function tick(ms) {
  await vi.advanceTimersByTimeAsync(ms)
}

describe('job monitor', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('offers Force stop from 4.0 s after Stop while the job keeps running', async () => {
    const { server, notify, monitor } = setup()
    server.start()
    monitor.start()
    await tick(500)
    expect(monitor.view).toMatchObject({ visible: true, show_stop: true, show_force: false })

    await monitor.stop_job()
    expect(server.calls).toContainEqual(['POST', '/api/job/cancel'])
    expect(notify).toHaveBeenCalledWith('warning', MSG_STOP_REQUESTED)

    await tick(3500)
    expect(monitor.view.show_force).toBe(false)
    await tick(500)
    expect(monitor.view.show_force).toBe(true)
    monitor.stop()
  })

  it('keeps Force stop hidden when the job ends before 4.0 s, and forgets the stop time', async () => {
    const onEnd = vi.fn()
    const { server, monitor } = setup({ on_job_end: onEnd })
    server.start()
    monitor.start()
    await tick(500)
    await monitor.stop_job()
    await tick(2000)
    server.finish({ message: 'Scan stopped' })
    await tick(500)
    expect(monitor.ui.stop_requested_at).toBeNull()
    expect(monitor.view).toMatchObject({ phase: 'Done', detail: 'Scan stopped', show_force: false, show_dismiss: true })
    await tick(5000)
    expect(monitor.view.show_force).toBe(false)
    expect(onEnd).toHaveBeenCalledTimes(1)
    monitor.stop()
  })

  it('a successful force stop hides the banner without re-rendering the screens', async () => {
    const onEnd = vi.fn()
    const { server, notify, monitor } = setup({ on_job_end: onEnd })
    server.start()
    monitor.start()
    await tick(500)
    await monitor.stop_job()
    await tick(4000)
    server.force_result = true
    const forcing = monitor.force_stop_job()
    server.finish({ message: 'Operation stopped' })
    await forcing
    expect(notify).toHaveBeenCalledWith('positive', MSG_FORCE_STOPPED)
    expect(monitor.view.visible).toBe(false)
    expect(monitor.ui).toMatchObject({ was_running: false, banner_dismissed: true, stop_requested_at: null })
    await tick(1000)
    expect(monitor.view.visible).toBe(false)
    expect(onEnd).not.toHaveBeenCalled()
    monitor.stop()
  })

  it('a failed force stop leaves a persistent notice, then the Needs restart banner', async () => {
    const onEnd = vi.fn()
    const { server, notify, monitor } = setup({ on_job_end: onEnd })
    server.start()
    monitor.start()
    await tick(500)
    server.force_result = false
    const forcing = monitor.force_stop_job()
    server.finish({ needs_restart: true, error: 'Couldn’t fully stop the current operation' })
    await forcing
    expect(notify).toHaveBeenCalledWith('negative', MSG_FORCE_FAILED, { timeout: 0, close: true })
    await tick(500)
    expect(onEnd).toHaveBeenCalledTimes(1)
    expect(monitor.view).toMatchObject({ visible: true, phase: 'Needs restart', show_dismiss: true })
    monitor.stop()
  })

  it('drops a poll answer that was asked for before the banner was armed', async () => {
    const { server, monitor } = setup()
    server.finish({ message: 'old job' })
    let release
    server.api.get.mockImplementationOnce(
      () => new Promise((resolve) => { release = () => resolve({ ...server.job }) }),
    )
    const pending = monitor.poll()
    monitor.arm_banner()
    server.start()
    release()
    await pending
    expect(monitor.view).toMatchObject({ phase: 'Starting\u2026', detail: 'Preparing\u2026' })
    await monitor.poll()
    expect(monitor.view.phase).toBe('Scanning')
  })

  it('reminds to run Detect Dupes after a job while the flag is set', async () => {
    const { server, notify, monitor } = setup()
    monitor.ui.prompt_detect_dupes = true
    monitor.arm_banner()
    server.finish({ message: 'Scan complete' })
    await monitor.poll()
    expect(notify).toHaveBeenCalledWith('positive', MSG_DETECT_DUPES, { timeout: 10000, close: true })
  })

  it('pauses a running job and resumes a paused one', async () => {
    const { server, monitor } = setup()
    server.start()
    await monitor.poll()
    await monitor.toggle_pause()
    await vi.waitFor(() => expect(monitor.view.paused).toBe(true))
    expect(monitor.view.phase).toBe('Scanning (paused)')
    await monitor.toggle_pause()
    await vi.waitFor(() => expect(monitor.view.paused).toBe(false))
    const posts = server.calls.filter(([m]) => m === 'POST').map(([, p]) => p)
    expect(posts).toEqual(['/api/job/pause', '/api/job/resume'])
  })

  it('guard_busy warns and refuses while a job is busy, and when the server cannot be asked', async () => {
    const { server, notify, monitor } = setup()
    expect(await monitor.guard_busy()).toBe(false)
    server.start()
    expect(await monitor.guard_busy()).toBe(true)
    expect(notify).toHaveBeenCalledWith('warning', MSG_BUSY)
    server.api.get.mockRejectedValueOnce(new Error('down'))
    expect(await monitor.guard_busy()).toBe(true)
  })

  it('dismiss hides a finished banner until the next job', async () => {
    const { server, monitor } = setup()
    monitor.arm_banner()
    server.finish({ message: 'Done it' })
    await monitor.poll()
    expect(monitor.view.visible).toBe(true)
    monitor.dismiss()
    await monitor.poll()
    expect(monitor.view.visible).toBe(false)
    server.start()
    await monitor.poll()
    expect(monitor.view.visible).toBe(true)
  })
})
