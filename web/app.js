// Vimbra WAF plugin: client-side logic of the firewall's panel.
$(function () {
  console.log("Vimbra WAF plugin loaded");
});
