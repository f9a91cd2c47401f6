// The console's behaviour in the browser, for every page. Served from /admin/static/: the
// content security policy runs no script written into a page, so the pages only carry data
// attributes that this file reads:
//   data-fade          on a message: it leaves the page after 4.5 s (a success)
//   .message-close     a button inside [data-message] that removes the message
//   data-confirm       on a form: the question asked before it is sent
//   data-busy          on a form: the text its button shows while the server works
//   data-live          on a form: sent in the background, the page kept alive meanwhile
// Forms that post are sent once: their button shows that the action runs, with the seconds
// spent, until the answer's page replaces this one. A panel (hx-get) whose request fails shows
// "Service indisponible" with the status and a "Réessayer" button instead of its placeholder.
(function () {
  'use strict';

  var kFadeAfterMs = 4500;

  function messages(root) {
    root.querySelectorAll('[data-fade]').forEach(function (m) {
      setTimeout(function () { m.remove(); }, kFadeAfterMs);
    });
  }

  document.addEventListener('click', function (e) {
    var close = e.target.closest('.message-close');
    if (close) {
      var box = close.closest('[data-message]');
      if (box) box.remove();
    }
  });

  // --- forms that start work on the server ---

  function busy(form) {
    var button = form.querySelector('button[type=submit], button:not([type])');
    form.dataset.sent = 'true';
    if (!button) return;
    var label = button.textContent;
    var running = form.dataset.busy || 'En cours…';
    var started = Date.now();
    button.dataset.label = label;
    button.setAttribute('aria-busy', 'true');
    button.setAttribute('aria-disabled', 'true');
    button.textContent = running;
    // The seconds spent, so that a long wait (an SSH dial takes up to 30 s) shows it goes on.
    var timer = setInterval(function () {
      var s = Math.floor((Date.now() - started) / 1000);
      button.textContent = running + ' ' + s + '\u00a0s';
    }, 1000);
    form.dataset.timer = String(timer);
  }

  function idle(form) {
    var button = form.querySelector('[aria-busy=true]');
    clearInterval(Number(form.dataset.timer));
    delete form.dataset.sent;
    delete form.dataset.timer;
    if (button) {
      button.textContent = button.dataset.label;
      button.removeAttribute('aria-busy');
      button.removeAttribute('aria-disabled');
    }
  }

  // An answer that is not the usual redirect back to a page: its text, in the one message
  // box of the page, until closed.
  function refused(form, status, text) {
    document.querySelectorAll('main .flash-box, main .toast').forEach(function (m) { m.remove(); });
    var box = document.createElement('div');
    box.className = 'flash-box flash-box-error';
    box.setAttribute('role', 'alert');
    box.setAttribute('data-message', '');
    var span = document.createElement('span');
    span.className = 'message-text';
    span.textContent = (status ? 'Erreur ' + status + '\u00a0: ' : 'Erreur\u00a0: ') +
        text.trim().slice(0, 300);
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'message-close';
    close.setAttribute('aria-label', 'Fermer le message');
    close.textContent = '×';
    box.append(span, close);
    var heading = document.querySelector('main h1');
    var anchor = heading && heading.closest('hgroup') ? heading.closest('hgroup') : heading;
    if (anchor) anchor.after(box); else document.querySelector('main').prepend(box);
  }

  // A server action sent in the background (data-live): the page stays alive while the
  // server works, so the button can count the seconds, and the answer's page is then opened.
  function sendLive(form) {
    // The attribute: form.action would be the form's own field named "action", if it has one.
    fetch(new URL(form.getAttribute('action'), document.baseURI), {
      method: 'POST',
      body: new URLSearchParams(new FormData(form)),
      credentials: 'same-origin',
      headers: { Accept: 'text/html' },
    }).then(function (res) {
      if (res.redirected) {
        // The whole answer first: leaving while it streams would abort it.
        return res.text().then(function () { window.location.assign(res.url); });
      }
      return res.text().then(function (text) {
        idle(form);
        refused(form, res.status, text);
      });
    }).catch(function () {
      idle(form);
      refused(form, 0, 'le serveur ne répond pas');
    });
  }

  document.addEventListener('submit', function (e) {
    var form = e.target;
    if ((form.getAttribute('method') || '').toLowerCase() !== 'post') return;
    if (form.dataset.sent) {
      e.preventDefault();
      return;
    }
    if (form.dataset.confirm && !window.confirm(form.dataset.confirm)) {
      e.preventDefault();
      return;
    }
    busy(form);
    if (form.hasAttribute('data-live')) {
      e.preventDefault();
      sendLive(form);
    }
  });

  // Back to a page kept in the browser's cache: its forms can be sent again.
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted) return;
    document.querySelectorAll('form[data-sent]').forEach(idle);
  });

  // --- panels ---

  function panelFailed(panel, why) {
    var p = document.createElement('p');
    p.className = 'panel-error';
    p.setAttribute('role', 'alert');
    p.appendChild(document.createTextNode('Service indisponible (' + why + ')'));
    var again = document.createElement('button');
    again.type = 'button';
    again.className = 'outline panel-retry';
    again.textContent = 'Réessayer';
    again.addEventListener('click', function () {
      again.setAttribute('aria-busy', 'true');
      again.disabled = true;
      htmx.ajax('GET', panel.getAttribute('hx-get'), { source: panel, target: panel, swap: 'innerHTML' });
    });
    var line = document.createElement('div');
    line.appendChild(again);
    p.appendChild(line);
    panel.replaceChildren(p);
  }

  function panelOf(e) {
    var elt = e.detail && e.detail.elt;
    return elt && elt.closest ? elt.closest('[hx-get]') : null;
  }

  document.addEventListener('htmx:responseError', function (e) {
    var panel = panelOf(e);
    if (panel) panelFailed(panel, 'HTTP ' + e.detail.xhr.status);
  });
  document.addEventListener('htmx:sendError', function (e) {
    var panel = panelOf(e);
    if (panel) panelFailed(panel, 'réseau injoignable');
  });
  document.addEventListener('htmx:timeout', function (e) {
    var panel = panelOf(e);
    if (panel) panelFailed(panel, 'délai dépassé');
  });

  document.addEventListener('DOMContentLoaded', function () { messages(document); });
})();
