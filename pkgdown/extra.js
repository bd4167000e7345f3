// The site read offline or from disk.
//
// pkgdown's page script (pkgdown.js, loaded just before this file) relies on
// helper libraries that the page loads from a CDN. When they cannot be loaded,
// stand-ins keep that script running, and two of them do the work themselves:
// the "On this page" contents are built from the page's own headings, and the
// search box searches an index loaded from the site's own files. The search
// box is also taken over on file:// pages with the CDN reachable, because
// pkgdown's search fetches search.json and links to root paths, neither of
// which works from disk. Where the index is missing, the search box is removed
// rather than left doing nothing.
(function () {
  'use strict';
  var jq = window.jQuery;
  if (!jq) return;

  var searchOffline = !window.Fuse || !jq.fn.autocomplete || window.location.protocol === 'file:';

  if (!jq.fn.headroom) jq.fn.headroom = function () { return this; };
  if (!jq.fn.autocomplete) jq.fn.autocomplete = function () { return this; };
  if (!window.Toc) window.Toc = { init: buildToc };
  if (!window.ClipboardJS) window.ClipboardJS = { isSupported: function () { return false; } };
  if (!window.Mark) window.Mark = function () { this.mark = function () {}; };
  if (!window.Fuse) window.Fuse = function () { this.search = function () { return []; }; };

  // pkgdown.js registered its ready handler first, so this one runs after it.
  if (searchOffline) jq(localSearch);

  // ---- Contents ------------------------------------------------------------
  // The list the CDN's bootstrap-toc would make: h2 headings, each with its h3
  // headings nested, as Bootstrap nav links that pkgdown's scrollspy marks.
  function buildToc(opts) {
    var nav = opts.$nav;
    if (!nav.length) return;
    var top = jq('<ul class="nav nav-pills flex-column"></ul>');
    var sub = null;
    opts.$scope.filter('h2, h3').each(function () {
      if (this.hasAttribute('data-toc-skip')) return;
      var text = this.textContent.trim();
      if (!text) return;
      var item = jq('<li class="nav-item"></li>').append(
        jq('<a class="nav-link"></a>').attr('href', '#' + headingId(this)).text(text));
      if (this.tagName === 'H2' || !top.children().length) {
        top.append(item);
        sub = null;
      } else {
        if (!sub) sub = jq('<ul class="nav nav-pills flex-column"></ul>').appendTo(top.children().last());
        sub.append(item);
      }
    });
    // A page without headings gets no contents column rather than an empty one.
    if (top.children().length) nav.append(top);
    else nav.closest('aside').remove();
  }

  // pandoc may put the id on the section around a heading instead.
  function headingId(h) {
    if (h.id) return h.id;
    var section = h.parentElement;
    if (section && section.id && section.firstElementChild === h) return section.id;
    var base = h.textContent.trim().toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'section';
    var id = base;
    for (var n = 2; document.getElementById(id); n++) id = base + '-' + n;
    h.id = id;
    return id;
  }

  // ---- Search --------------------------------------------------------------
  // make site writes search-index.js next to search.json: the same entries,
  // assigned to window.siteSearchIndex, so a script tag can load them where
  // fetch() of a file is refused.
  var MAX_RESULTS = 12;

  function localSearch() {
    var input = jq('#search-input');
    if (!input.length) return;
    var form = input.closest('form');
    if (input.data('aaAutocomplete')) input.autocomplete('destroy');
    input = jq('#search-input').off('focus');
    var root = String(input.data('search-index')).replace(/search\.json$/, '');

    var script = document.createElement('script');
    script.src = root + 'search-index.js';
    script.onerror = function () { form.remove(); };
    script.onload = function () {
      if (!Array.isArray(window.siteSearchIndex)) { form.remove(); return; }
      attach(form, input, root, window.siteSearchIndex.filter(function (e) {
        return typeof e.path === 'string';
      }));
    };
    document.head.appendChild(script);
  }

  function attach(form, input, root, entries) {
    var menu = jq('<div class="dropdown-menu site-search-results" role="listbox"></div>');
    form.addClass('site-search').append(menu);
    var show = function () {
      var hits = search(entries, input.val());
      menu.empty();
      if (!hits) { menu.removeClass('show'); return; }
      if (!hits.length) {
        menu.append(jq('<span class="dropdown-item-text"></span>').text('No results for "' + input.val().trim() + '"'));
      }
      hits.forEach(function (e) {
        var link = jq('<a class="dropdown-item"></a>').attr('href', root + e.path.replace(/^\//, '') + (e.id ? '#' + e.id : ''));
        if (e.dir) link.append(jq('<span class="text-muted"></span>').text(e.dir + ' > '));
        link.append(jq('<span class="search-details"></span>').text(e.title));
        if (e.what && e.what !== e.title) {
          var where = e.previous_headings ? e.previous_headings + ' > ' + e.what : e.what;
          link.append(jq('<span></span>').text(' > ' + where));
        }
        menu.append(link);
      });
      menu.addClass('show');
    };
    input.on('input focus', show);
    input.on('keydown', function (ev) {
      if (ev.key === 'Escape') menu.removeClass('show');
    });
    form.on('submit', function (ev) {
      ev.preventDefault();
      var first = menu.find('a.dropdown-item').get(0);
      if (first) window.location.href = first.href;
    });
    jq(document).on('click', function (ev) {
      if (!form[0].contains(ev.target)) menu.removeClass('show');
    });
  }

  // Entries holding every word of the query, those with the words in their
  // titles and headings first; null for a query too short to search.
  function search(entries, query) {
    var words = query.toLowerCase().split(/\s+/).filter(Boolean);
    if (words.join('').length < 2) return null;
    var scored = [];
    entries.forEach(function (e, i) {
      var head = [e.title, e.what, e.previous_headings].join(' ').toLowerCase();
      var all = head + ' ' + [e.text, e.code].join(' ').toLowerCase();
      var inHead = 0;
      for (var w = 0; w < words.length; w++) {
        if (all.indexOf(words[w]) < 0) return;
        if (head.indexOf(words[w]) >= 0) inHead++;
      }
      scored.push({ e: e, inHead: inHead, i: i });
    });
    scored.sort(function (a, b) { return b.inHead - a.inHead || a.i - b.i; });
    return scored.slice(0, MAX_RESULTS).map(function (s) { return s.e; });
  }
})();
