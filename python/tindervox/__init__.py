"""tindervox: a real-time audio session engine.

An application declares a session (captured or pushed audio, sources, operators, recordings, polled
audio, signal subscriptions, a relay publisher, sidecar processes), starts it, reads its audio,
signals, events and metrics while it runs, and stops it. Everything lives in the extension module
`tindervox._native` (`from tindervox._native import Session`); docs/python.md in the source tree
describes it, opening with a complete first program.
"""
