// Service worker that only clears away: a browser that still runs an older caching worker for this
// site picks this file up on its next update check, and then the old caches go, the worker
// unregisters itself and the windows it controlled load again straight from the server. It has no
// fetch handler, so no request (pages, API calls, the chat socket) ever passes through it.
const OLD_CACHE_PREFIXES = ['sivo-shell-', 'sivo-dashboard-', 'sivo-static-'];

self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil((async () => {
    const names = await caches.keys();
    await Promise.all(names
      .filter((name) => OLD_CACHE_PREFIXES.some((prefix) => name.startsWith(prefix)))
      .map((name) => caches.delete(name)));
    await self.registration.unregister();
    // Only windows an earlier worker controlled are reloaded. A page that registered this file
    // itself is not controlled by it, so registering it never starts a reload loop.
    const windows = await self.clients.matchAll({ type: 'window' });
    await Promise.all(windows.map((client) => client.navigate(client.url).catch(() => undefined)));
  })());
});
