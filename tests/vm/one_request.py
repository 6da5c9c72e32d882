"""One HTTP request to the service on 127.0.0.1, made by whichever account runs this file: the VM's
access cases run it as other local users through setpriv, since the service tells callers apart by
who owns the connecting socket. Usage: one_request.py PORT METHOD TARGET. Prints the answer as one
JSON object: {"status": 403, "contentType": "...", "body": "..."}."""

import http.client
import json
import sys

# Only a bound against a hang: an attach waits for the kernel to enumerate the device.
TIMEOUT = 60


def main():
    port, method, target = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        connection.request(method, target)
        response = connection.getresponse()
        body = response.read()
    finally:
        connection.close()
    json.dump({"status": response.status, "contentType": response.getheader("Content-Type"),
               "body": body.decode("utf-8", "replace")}, sys.stdout)


if __name__ == "__main__":
    main()
