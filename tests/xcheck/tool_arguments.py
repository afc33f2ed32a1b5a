"""The developer tools on bad arguments and malformed input: each exits 2 with its usage or 1 with
its error, never with a crash, and a record whose length claims more than the input holds costs
only what the input holds."""
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile


def main():
    a = sys.argv[1:]
    tools = os.path.join(a[a.index('--build') + 1], 'tools')
    failures = []
    total = 0

    def run(tool, args, data=b'', want=None, words=''):
        nonlocal total
        total += 1
        try:
            r = subprocess.run([os.path.join(tools, tool)] + args, input=data, capture_output=True, timeout=60)
            # Some tools report their error on stdout ("error: ..."), the others on stderr.
            got = r.returncode
            err = (r.stderr + r.stdout).decode('utf-8', 'replace').strip()
        except subprocess.TimeoutExpired:
            got, err = 'timeout', ''
        if got != want or words not in err:
            failures.append('%s %s: want exit %s with %r, got %s (%s)' % (tool, ' '.join(args), want, words, got, err[:200]))

    # A 7-byte input whose record claims 4 GiB, first of all (the children's peak memory is the
    # largest so far).
    run('codec_probe', ['b64enc'], b'\xff\xff\xff\xff' + b'abc', 1, 'record cut short: 3 of 4294967295 bytes')
    peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    total += 1
    if peak_kib > 64 * 1024:
        failures.append('the 4 GiB claim took %d KiB' % peak_kib)
    run('codec_probe', ['crc32'], b'\x05\x00', 1, 'cut short in its length')
    run('codec_probe', ['codepage', 'x1252'], b'', 2, 'usage:')
    run('codec_probe', ['bogus'], b'', 2, 'usage:')
    run('textformats_probe', ['url-encode', 'abc'], b'616263\n', 2, 'usage:')
    run('textformats_probe', ['url-encode', '9'], b'616263\n', 2, 'usage:')
    run('textformats_probe', ['url-encode', '1'], b'61zz\n', 1, 'not hexadecimal')
    run('textformats_probe', ['http-date-local'], b'2024 13 1 10 0 0\n', 1, 'Invalid argument to date encode')
    run('textformats_probe', ['http-date-local'], b'2024 1 1 25 0 0\n', 1, 'Invalid argument to time encode')
    run('textformats_probe', ['http-date-local'], b'2024 1\n', 1, 'not a number')
    run('textformats_probe', ['http-date'], b'12abc\n', 1, 'not a number')
    run('textformats_probe', ['js-float'], b'one\n', 1, 'not a number')
    run('textformats_probe', [], b'', 2, 'usage:')
    run('textformats_probe', ['http-date', 'extra'], b'', 2, 'usage:')
    record = lambda payload: struct.pack('<I', len(payload)) + payload
    fixed = lambda kind, fmt=1: bytes([kind, 0, fmt]) + struct.pack('<iq', 0, 0)
    run('xkr_probe', ['write'], record(fixed(200) + b'x'), 1, 'unknown data type 200')
    run('xkr_probe', ['write'], record(fixed(1, 7)), 1, 'unknown format 7')
    run('xkr_probe', ['write'], record(b'\x01\x00'), 1, '15 bytes before its value')
    run('xkr_probe', ['write'], record(b'abc')[:5], 1, 'record cut short')
    run('xkr_probe', [], b'', 2, 'usage:')
    run('xkr_sql_probe', [], b'6162\nzz\n', 1, 'line 2 is not hexadecimal')
    run('xkr_sql_probe', [], b'616\n', 1, 'line 1 is not hexadecimal')
    run('gfx_probe', [], b'bmp\n', 2, 'usage:')
    run('gfx_probe', [], b'blendbytes 1 2\n', 2, 'usage:')
    run('gfx_probe', [], b'nothing-known 1\n', 2, 'usage:')
    run('gfx_probe', [], b'bmp 4d4\n', 1, 'not hexadecimal')
    run('cstr_probe', ['pack', '10', 'a', 'b'], b'', 2, 'usage:')
    run('cstr_probe', ['pack', 'x', 'a', 'b'], b'', 2, 'usage:')
    run('settings_probe', ['bogus'], b'', 2, 'usage:')
    run('textformats_probe', ['http-date-local'], b'2024 1 1 1 0 0 9\n', 1, 'want Y M D h m s')
    run('crypto_probe', ['aes-tag', 'sideways', '00', '00'], b'', 1, 'encrypt or decrypt')
    run('crypto_probe', ['aes-tag', 'encrypt', '0', '00'], b'', 1, 'odd hexadecimal text')
    run('crypto_probe', ['aes-tag', 'encrypt', 'zz', '00'], b'', 1, 'bad hexadecimal text')
    run('crypto_probe', ['ctr', '00' * 32, '00' * 15, '00'], b'', 1, 'the IV has 16 bytes')
    run('crypto_probe', ['local-key', '--bogus'], b'', 1, 'unknown option --bogus')
    run('crypto_probe', ['local-key', '--null-protector'], b'', 1, 'missing command')
    run('crypto_probe', ['local-key', '--null-protector', 'frob'], b'', 1, 'unknown command frob')
    run('p2p_probe', ['unscramble', '0'], b'', 1, 'odd hexadecimal text')
    run('p2p_probe', ['unscramble', '0g'], b'', 1, 'bad hexadecimal text')
    run('p2p_node', ['--bogus', 'x'], b'', 1, 'unknown option --bogus')
    run('xkrproxy_service', ['--allow', 'no-equals-sign'], b'', 1, '--allow takes ALIAS=VALUE')
    run('xkrproxy_service', ['--bogus', 'x'], b'', 1, 'unknown option --bogus')
    run('http_echo', ['--bogus', 'x'], b'', 1, 'unknown option --bogus')
    # A port already taken: the service cannot listen.
    with socket.socket() as taken:
        taken.bind(('127.0.0.1', 0))
        taken.listen()
        run('xkrproxy_service', ['--port', str(taken.getsockname()[1])], b'', 1, 'cannot listen')
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'out')
        garbage = os.path.join(tmp, 'garbage')
        with open(garbage, 'wb') as f:
            f.write(b'XYZ not a compressed string')
        run('cstr_probe', ['stream', garbage, os.path.join(tmp, 'no-folder', 'out')], b'', 1, 'Cannot create')
        run('cstr_probe', ['stream', garbage, os.path.join(tmp, 'streamed')], b'', 1, 'unknown compression')
        # An archive of one file, then the tool's refusals around it.
        with open(os.path.join(tmp, 'a.txt'), 'wb') as f:
            f.write(b'alpha')
        with open(os.path.join(tmp, 'list'), 'w') as f:
            f.write('a.txt\n')
        archive = os.path.join(tmp, 'a.sfs')
        run('sfs_tool', ['pack', archive, os.path.join(tmp, 'list'), '--style', 'sideways'], b'', 1,
            'unknown compression style: sideways')
        run('sfs_tool', ['pack', archive, os.path.join(tmp, 'list')], b'', 0, '')
        run('sfs_tool', ['cat', archive, 'b.txt'], b'', 1, 'no such file in the archive: b.txt')
        run('cstr_probe', ['unpack', os.path.join(tmp, 'missing'), out], b'', 1, 'Cannot open')
        total += 1
        if os.path.exists(out):
            failures.append('cstr_probe unpack of a missing input wrote its output')
    # What a good line still gives, so the checks above do not hide a broken tool.
    total += 1
    r = subprocess.run([os.path.join(tools, 'gfx_probe')], input=b'resample 24 1 1 1 1 0a0b0c\nresample 24 2 2 1 1 00\n',
                       capture_output=True, timeout=60)
    if r.stdout.decode().splitlines() != ['0a0b0c', 'error resample: the pixels do not match the size']:
        failures.append('gfx_probe resample answers %r' % r.stdout)
    for f in failures:
        print('FAIL', f)
    print('%d passed, %d failed' % (total - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
