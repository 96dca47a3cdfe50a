// Owner session probe for desk and Pilot pages. Through the owner gateway an
// authenticated owner's requests carry the session cookie, so the page connects
// without a control key.
(function (root) {
  'use strict';
  const L = (root.Lumivar = root.Lumivar || {});

  async function probe() {
    // Owner sessions exist only behind the HTTPS gateway; over plain HTTP the
    // route is not served at all, so there is nothing to ask.
    if (root.location.protocol !== 'https:') return false;
    try {
      const res = await L.http.request('/api/owner/session', { timeoutMs: 5000 });
      if (!res.ok) return false;
      const s = res.json();
      return !!(s && s.authenticated === true);
    } catch (e) {
      return false;
    }
  }

  L.owner = { probe };
})(window);
