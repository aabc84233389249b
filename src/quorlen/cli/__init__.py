"""The `quorlen` command: its entry point, arguments, standard streams and how it stops.

Importing this package imports nothing else: the entry point must be
able to catch a Ctrl-C before the rest of the command loads."""
