"""Host names the stand-in answers for, derived from the service host.

The certificate, the server's routing and the browser's host-resolver rules
all come from this one list, so they cannot drift apart.
"""

DEFAULT_SERVICE_HOST = "k7m.example"

# A foreign host that begins like the service and hides its real end far
# to the right, as long as a name may be.
LONG_FOREIGN_HOST = "k7m.example." + ".".join(["a" * 60] * 3) + ".evil.test"

# Hosts outside the service. The first is the default "foreign" site.
FOREIGN_HOSTS = ("foreign.test", "www.foreign.test", LONG_FOREIGN_HOST)


def service_hosts(service_host):
    """The service host and some of its subdomains (all served as the service)."""
    return [service_host, "www." + service_host, "app." + service_host]


def lookalike_host(service_host):
    """Another word directly followed by the service host: not the service."""
    return "evil" + service_host


def all_hosts(service_host):
    return service_hosts(service_host) + [lookalike_host(service_host)] + list(FOREIGN_HOSTS)


def host_name(header):
    """The host name of a Host header value, without port, in lower case."""
    host = header.strip().lower()
    if host.startswith("["):
        return host
    return host.rsplit(":", 1)[0] if ":" in host else host


def classify(host, service_host):
    """'service', 'lookalike', 'foreign' or None for a Host header value."""
    host = host_name(host)
    if host == service_host or host.endswith("." + service_host):
        return "service"
    if host == lookalike_host(service_host):
        return "lookalike"
    if host in FOREIGN_HOSTS:
        return "foreign"
    return None


def resolver_rules(service_host, port):
    """Chromium --host-resolver-rules value: every stand-in name to the local
    server, everything else to NOTFOUND so no test can reach a real network.
    Rules are comma-separated and the first match wins."""
    target = "127.0.0.1:%d" % port
    rules = ["MAP %s %s" % (h, target) for h in all_hosts(service_host)]
    rules.append("MAP *.%s %s" % (service_host, target))
    rules.append("MAP * ~NOTFOUND")
    return ", ".join(rules)
