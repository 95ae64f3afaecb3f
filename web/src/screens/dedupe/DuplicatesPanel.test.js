import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { Quasar, Notify } from 'quasar'

// The server as the Dedupe screen sees it: one folder and one exact group of two copies whose
// keeper depends on the rule asked for (the older copy 1, or the newer copy 2).
const server = vi.hoisted(() => ({ calls: [], native: false }))

vi.mock('../../api.js', () => {
  const get = vi.fn(async (path, opts = {}) => {
    server.calls.push(['GET', path, opts.query ?? null])
    if (path === '/api/job') return { kind: 'idle', running: false, busy: false }
    if (path === '/api/session') return { form: 'desktop', native_folder_chooser: server.native }
    if (path === '/api/scan/folders') {
      return { folders: [{ drive: { id: 1, label: 'Stuff', mount_path: '/d/Stuff' }, latest_scan: null, online: true }] }
    }
    if (path === '/api/dupes/options') return { include_media: false, decoder: true }
    if (path === '/api/dupes/summary') return { exact: { groups: 1, files: 2, reclaimable: 10 }, similar: { groups: 0, files: 0 } }
    if (path === '/api/dupes/page') {
      const newest = opts.query?.strategy === 'newest'
      const member = (id, name) => ({
        file_id: id, name, relative_path: name, abs_path: `/d/Stuff/${name}`, folder: '(root)', filetype: 'TXT',
        size_bytes: 10, keep: newest ? id === 2 : id === 1,
      })
      return {
        groups: [{ id: 7, match_level: 'exact', file_count: 2, reclaimable_bytes: 10, members: [member(1, 'old.txt'), member(2, 'new.txt')] }],
        total: 1, pages: 1, page: 0,
      }
    }
    if (path === '/api/folders/browse') {
      return { path: '/home/u', parent: '/home', folders: [{ name: 'Review', path: '/home/u/Review' }] }
    }
    throw new Error(`unexpected GET ${path}`)
  })
  const post = vi.fn(async (path, body) => {
    server.calls.push(['POST', path, body ?? null])
    if (path === '/api/dupes/plan') return { victims: 1, groups: 1, bytes: 10, warnings: [] }
    if (path === '/api/dupes/cleanup') return { started: true }
    if (path === '/api/ui/pick_folder') return { path: '/picked/Review' }
    return {}
  })
  return { default: { get, post }, api: { get, post } }
})

// Notifications are recorded, not shown.
vi.mock('../../widgets/notify.js', () => ({ notify: vi.fn((type, message) => server.calls.push(['NOTIFY', type, message])) }))

async function mountPanel() {
  vi.resetModules()
  const shell = await import('../../shell/shell_state.js')
  shell.shell.active_tab = 'dedupe'
  const { default: DuplicatesPanel } = await import('./DuplicatesPanel.vue')
  const wrapper = mount(DuplicatesPanel, {
    global: { plugins: [[Quasar, { plugins: { Notify } }]] },
    attachTo: document.body,
  })
  await settle()
  return wrapper
}

async function settle() {
  for (let i = 0; i < 4; i++) {
    await flushPromises()
    await new Promise((resolve) => setTimeout(resolve, 60)) // the page loads after 50 ms
  }
}

// [name, keep, ticked] of each member row.
function rows(wrapper) {
  return wrapper.findAll('[data-member]').map((r) => [
    r.text().includes('new.txt') ? 'new' : 'old',
    r.findAll('.pv-chip').some((c) => c.text() === 'keep'),
    r.find('.q-checkbox').attributes('aria-checked') === 'true',
  ])
}

const lastPost = (path) => server.calls.filter(([m, p]) => m === 'POST' && p === path).at(-1)?.[2]

async function pickKeeper(wrapper, label) {
  await wrapper.find('[data-keeper-strategy]').trigger('click')
  await flushPromises()
  const item = [...document.querySelectorAll('.q-menu .q-item')].find((el) => el.textContent.includes(label))
  item.click()
  await settle()
}

async function openCleanup(wrapper) {
  await wrapper.findAll('button').find((b) => b.text().includes('Clean up')).trigger('click')
  await settle()
  return document.querySelector('[data-dup-cleanup]')
}

const button = (root, label) => [...root.querySelectorAll('button')].find((b) => b.textContent.includes(label))

describe('Dedupe screen', () => {
  beforeAll(async () => {
    await import('./DuplicatesPanel.vue')
  }, 60000)
  let wrapper
  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    document.body.innerHTML = ''
    server.calls = []
    server.native = false
  })

  it('the keeper rule moves the keep mark and the ticks, and the clean-up carries the rule', async () => {
    wrapper = await mountPanel()
    expect(rows(wrapper)).toEqual([['old', true, false], ['new', false, true]])
    await pickKeeper(wrapper, 'Newest copy')
    const pages = server.calls.filter(([m, p]) => m === 'GET' && p === '/api/dupes/page')
    expect(pages.at(-1)[2]).toMatchObject({ strategy: 'newest', basis: 'modified', tier: 'exact' })
    expect(rows(wrapper)).toEqual([['old', false, true], ['new', true, false]])

    // A group the user changes keeps the user's ticks when the rule changes again.
    await wrapper.findAll('[data-member] .q-checkbox')[0].trigger('click')
    await pickKeeper(wrapper, 'Shortest path')
    expect(rows(wrapper).map((r) => r[2])).toEqual([false, false])
    expect(server.calls).toContainEqual(['NOTIFY', 'info', 'Your own ticks in 1 group(s) stay as you set them.'])
    expect(wrapper.find('[data-keeper-basis]').exists()).toBe(false) // no date for the path rule

    await openCleanup(wrapper)
    expect(lastPost('/api/dupes/plan')).toEqual({
      tier: 'exact', strategy: 'shortest_path', basis: 'modified', ticks: { 7: [] }, seen: [],
    })
  }, 30000)

  it('"Move to folder" walks the in-page folder browser without a native chooser and sends the folder', async () => {
    wrapper = await mountPanel()
    const dialog = await openCleanup(wrapper)
    button(dialog, 'Move to folder').click()
    await settle()
    const browser = document.querySelector('[data-folder-browser]')
    expect(browser.textContent).toContain('/home/u')
    button(browser, 'Move here').click()
    await settle()
    expect(lastPost('/api/dupes/cleanup')).toMatchObject({
      tier: 'exact', mode: 'move', dest: '/home/u', strategy: 'oldest', basis: 'modified', ticks: {}, seen: [7],
    })
  }, 30000)

  it('"Move to folder" uses the window\'s folder chooser where there is one', async () => {
    server.native = true
    wrapper = await mountPanel()
    const dialog = await openCleanup(wrapper)
    button(dialog, 'Move to folder').click()
    await settle()
    expect(document.querySelector('[data-folder-browser]')).toBe(null)
    expect(lastPost('/api/dupes/cleanup')).toMatchObject({ mode: 'move', dest: '/picked/Review' })
  }, 30000)

  it('the folder cards remove one folder or all of them, each after its confirmation', async () => {
    wrapper = await mountPanel()
    await wrapper.find('[data-dup-folder="Stuff"] [aria-label="Remove from inventory"]').trigger('click')
    await settle()
    expect(document.body.textContent).toContain("Remove 'Stuff' from the inventory?")
    expect(lastPost('/api/drives/delete')).toBeUndefined()
    button(document.querySelector('.pv-confirm'), 'Remove').click()
    await settle()
    expect(lastPost('/api/drives/delete')).toEqual({ drive_id: 1 })

    await wrapper.findAll('button').find((b) => b.text().includes('Remove all')).trigger('click')
    await settle()
    expect(document.body.textContent).toContain('Remove all 1 folder(s) from the inventory?')
  }, 30000)
})
