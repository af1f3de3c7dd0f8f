-- The host's CSRF header, as it sends it with every UI request.
wrk.headers["X-Vimbra-Csrf"] = "bench-csrf-token-6f1c2a9e"
