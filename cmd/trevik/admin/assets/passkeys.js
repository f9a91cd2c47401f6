// Passkeys: the browser's side of the two WebAuthn ceremonies, for the security page's
// enrolment form ([data-passkey-enrol]) and the second-factor page's sign-in form
// ([data-passkey-signin]). Each form first asks its options URL for a challenge, runs the
// ceremony, puts the answer into its hidden fields in base64url and is then submitted as an
// ordinary form: the console answers it as it answers every form. No inline script is needed,
// so the pages keep a strict Content-Security-Policy.
(function () {
  'use strict';

  function fromBase64URL(text) {
    const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
    const bin = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
    return Uint8Array.from(bin, (c) => c.charCodeAt(0));
  }

  function toBase64URL(buffer) {
    let bin = '';
    for (const b of new Uint8Array(buffer)) bin += String.fromCharCode(b);
    return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  // The form's own message box, made at the first refusal, above its button.
  function showError(form, text) {
    let box = form.querySelector('.error-box');
    if (!box) {
      box = document.createElement('div');
      box.className = 'error-box';
      box.setAttribute('role', 'alert');
      form.querySelector('button[type=submit]').before(box);
    }
    box.textContent = text;
  }

  // What the browser's refusals mean to the user.
  function explain(err) {
    switch (err && err.name) {
      case 'NotAllowedError':
        return "Opération annulée ou délai dépassé\u00a0: la clé d'accès n'a pas été utilisée.";
      case 'InvalidStateError':
        return "Cette clé d'accès est déjà enregistrée.";
      case 'NotSupportedError':
        return "Aucune clé d'accès compatible n'est disponible sur cet appareil.";
      case 'SecurityError':
        return "Le navigateur refuse les clés d'accès pour cette adresse du site.";
      default:
        return err && err.message ? err.message : "La clé d'accès n'a pas pu être utilisée.";
    }
  }

  async function options(form) {
    const body = new URLSearchParams({ csrf_token: form.elements.csrf_token.value });
    const res = await fetch(form.dataset.optionsUrl, {
      method: 'POST',
      body,
      credentials: 'same-origin',
      headers: { 'X-CSRF-Token': form.elements.csrf_token.value },
    });
    if (!res.ok) throw new Error((await res.text()).trim() || `Erreur ${res.status}`);
    return res.json();
  }

  function withIDs(list) {
    return (list || []).map((c) => ({ ...c, id: fromBase64URL(c.id) }));
  }

  async function enrol(form) {
    const publicKey = await options(form);
    publicKey.challenge = fromBase64URL(publicKey.challenge);
    publicKey.user.id = fromBase64URL(publicKey.user.id);
    publicKey.excludeCredentials = withIDs(publicKey.excludeCredentials);
    const cred = await navigator.credentials.create({ publicKey });
    form.elements.client_data.value = toBase64URL(cred.response.clientDataJSON);
    form.elements.attestation_object.value = toBase64URL(cred.response.attestationObject);
  }

  async function signIn(form) {
    const publicKey = await options(form);
    publicKey.challenge = fromBase64URL(publicKey.challenge);
    publicKey.allowCredentials = withIDs(publicKey.allowCredentials);
    const cred = await navigator.credentials.get({ publicKey });
    form.elements.credential_id.value = toBase64URL(cred.rawId);
    form.elements.client_data.value = toBase64URL(cred.response.clientDataJSON);
    form.elements.authenticator_data.value = toBase64URL(cred.response.authenticatorData);
    form.elements.signature.value = toBase64URL(cred.response.signature);
  }

  function wire(form, ceremony) {
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const button = form.querySelector('button[type=submit]');
      if (!window.PublicKeyCredential || !navigator.credentials) {
        showError(form, "Ce navigateur ne prend pas en charge les clés d'accès.");
        return;
      }
      button.disabled = true;
      try {
        await ceremony(form);
        form.submit();
      } catch (err) {
        showError(form, explain(err));
        button.disabled = false;
      }
    });
  }

  function start() {
    for (const f of document.querySelectorAll('form[data-passkey-enrol]')) wire(f, enrol);
    for (const f of document.querySelectorAll('form[data-passkey-signin]')) wire(f, signIn);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
