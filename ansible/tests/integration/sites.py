# -*- coding: utf-8 -*-
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later
"""Simulated plants for the example inventory.

Each relay host of ansible/examples/inventory (or, with a count, of plants
relay-p01 to relay-pNN) gets a brixmond-sim of its own in a network
namespace of its own (loopback only), a wrapper that runs brixmond-cli in
that namespace, and an inventory overlay that makes the relay a local host
using that wrapper. A plant's broadcasts thus reach its own controllers
only, as on real plant networks.
"""
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ANSIBLE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
EXAMPLES = os.path.join(ANSIBLE_DIR, 'examples')
INVENTORY = os.path.join(EXAMPLES, 'inventory')
ROLLOUT = os.path.join(EXAMPLES, 'rollout.yml')

# The controllers of each plant of the example inventory: serial numbers and model.
PLANTS = {
    'relay-north': dict(model='VNT-C400', controllers=[('127.0.0.11', '100001'),
                                                       ('127.0.0.12', '100002'),
                                                       ('127.0.0.13', '100003')]),
    'relay-south': dict(model='VNT-C200', controllers=[('127.0.0.21', '200001'),
                                                       ('127.0.0.22', '200002')]),
}


def numbered_plants(count):
    """relay-p01 to relay-pNN, alternating the two models, two controllers each."""
    plants = {}
    for i in range(1, count + 1):
        model, base = ('VNT-C400', 100000) if i % 2 else ('VNT-C200', 200000)
        plants['relay-p%02d' % i] = dict(model=model, controllers=[
            ('127.0.0.%d' % (10 + j), str(base + i * 100 + j)) for j in (1, 2)])
    return plants


def namespace_kind():
    """'-n' or '-rn' for unshare, or None where no namespace can be made."""
    for how in ('-n', '-rn'):
        try:
            if subprocess.run(['unshare', how, 'true'], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return how
        except OSError:
            return None
    return None


def cli_help(bin_dir, *command):
    return subprocess.run([os.path.join(bin_dir, 'brixmond-cli')] + list(command) + ['--help'],
                          capture_output=True, text=True).stdout


def sim_help(bin_dir):
    return subprocess.run([os.path.join(bin_dir, 'brixmond-sim'), '--help'],
                          capture_output=True, text=True).stdout


def version_map(bin_dir):
    """--version-map arguments: the simulators report what the manifests promise."""
    args = []
    for name in sorted(os.listdir(os.path.join(EXAMPLES, 'files'))):
        if not name.endswith('.hex'):
            continue
        path = os.path.join(EXAMPLES, 'files', name)
        with open(path + '.json') as f:
            version = json.load(f)['version']
        done = subprocess.run([os.path.join(bin_dir, 'brixmond-cli'), '--json', 'check-firmware',
                               path], capture_output=True, text=True, check=True)
        args += ['--version-map', '%d=%s' % (json.loads(done.stdout)['checksum'], version)]
    return args


class Plant(object):
    def __init__(self, relay, table, bin_dir, work, how, extra_sim_args=()):
        self.relay = relay
        self.table = table
        self.bin_dir = bin_dir
        self.dir = os.path.join(work, relay)
        self.how = how
        self.extra = list(extra_sim_args)
        self.proc = None
        self.log_path = os.path.join(self.dir, 'sim.log')
        self.cli = os.path.join(self.dir, 'brixmond-cli')
        os.makedirs(self.dir, exist_ok=True)

    def start(self, with_versions=True):
        plant = self.table
        args = ['--verbose', '--model', plant['model']]
        for address, serial in plant['controllers']:
            args += ['--ethernet', '%s=%s' % (address, serial)]
        if with_versions:
            args += version_map(self.bin_dir)
        args += self.extra
        self.log = open(self.log_path, 'w')
        # unshare and sh exec, so the simulator keeps this process id.
        self.proc = subprocess.Popen(
            ['unshare', self.how, 'sh', '-c', 'ip link set lo up && exec "$@"', 'plant',
             os.path.join(self.bin_dir, 'brixmond-sim')] + args,
            stdout=subprocess.DEVNULL, stderr=self.log)
        enter = ['nsenter', '--target', str(self.proc.pid), '--net']
        if self.how == '-rn':
            enter += ['--user', '--preserve-credentials']
        with open(self.cli, 'w') as f:
            f.write('#!/bin/sh\n# brixmond-cli on the simulated network of %s\nexec %s -- %s "$@"\n'
                    % (self.relay, ' '.join(enter), os.path.join(self.bin_dir, 'brixmond-cli')))
        os.chmod(self.cli, 0o755)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError('%s: the simulator ended: %s' % (self.relay, self.read_log()))
            if self.read_log().count('brixmond-sim: controller ') == len(plant['controllers']):
                return
            time.sleep(0.05)
        raise RuntimeError('%s: the simulator did not start' % self.relay)

    def clear_faults(self):
        """The simulator's faults end (SIGUSR1)."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.log.close()

    def read_log(self):
        with open(self.log_path) as f:
            return f.read()

    def boot_requests(self, since=0):
        return [serial for serial, text in self.sent(since) if text.startswith('DV')]

    def sent(self, since=0):
        """The messages the controllers received, as (serial, text)."""
        out = []
        for line in self.read_log()[since:].splitlines():
            if line.startswith('to ') and ': ' in line:
                serial, text = line[3:].split(': ', 1)
                out.append((serial, text))
        return out

    def host_vars(self, audit):
        values = dict(ansible_connection='local',
                      ansible_python_interpreter='{{ ansible_playbook_python }}',
                      brixmond_cli=self.cli, brixmond_local_addresses=['127.0.0.1'],
                      brixmond_serial_ports=[], brixmond_no_serial=True,
                      brixmond_discovery_wait=300,
                      brixmond_firmware_dir=os.path.join(self.dir, 'firmware'),
                      brixmond_controllers=[dict(serial=serial, model=self.table['model'])
                                            for _, serial in self.table['controllers']])
        if audit:
            values['brixmond_audit_log'] = os.path.join(self.dir, 'audit.jsonl')
        return values


class Sites(object):
    """Both plants of the example inventory, or count numbered plants, simulated."""

    def __init__(self, bin_dir, work, faults=None, count=None):
        self.bin_dir = os.path.abspath(bin_dir)
        self.work = os.path.abspath(work)
        self.how = namespace_kind()
        self.count = count
        self.table = numbered_plants(count) if count else PLANTS
        faults = faults or {}
        unknown = set(faults) - set(self.table)
        if unknown:
            raise ValueError('no plant %s' % ', '.join(sorted(unknown)))
        self.plants = dict((relay, Plant(relay, self.table[relay], self.bin_dir, self.work,
                                         self.how, faults.get(relay, ())))
                           for relay in self.table)
        # Numbered plants have an inventory of their own, with the example's
        # settings for all plants.
        self.inventory = os.path.join(self.work, 'inventory')
        self.overlay = os.path.join(self.inventory if count else self.work, 'simulated.yml')
        self.reports = os.path.join(self.work, 'reports')

    def __enter__(self):
        if self.how is None:
            raise RuntimeError('no network namespace can be made here')
        with_versions = '--version-map' in sim_help(self.bin_dir)
        audit = '--audit-log' in cli_help(self.bin_dir)
        try:
            for plant in self.plants.values():
                plant.start(with_versions)
        except Exception:
            self.__exit__()
            raise
        hosts = dict((relay, p.host_vars(audit)) for relay, p in sorted(self.plants.items()))
        if self.count:
            os.makedirs(os.path.join(self.inventory, 'group_vars'), exist_ok=True)
            os.symlink(os.path.join(INVENTORY, 'group_vars', 'plants.yml'),
                       os.path.join(self.inventory, 'group_vars', 'plants.yml'))
            document = {'all': {'children': {'plants': {'hosts': hosts}}}}
        else:
            document = {'all': {'hosts': hosts}}
        with open(self.overlay, 'w') as f:
            json.dump(document, f, indent=1)
        os.makedirs(os.path.join(self.work, 'tmp'), exist_ok=True)
        return self

    def __exit__(self, *exc):
        for plant in self.plants.values():
            plant.stop()

    def env(self, callback=None):
        env = dict(os.environ)
        config = os.path.join(self.work, 'ansible.cfg')
        open(config, 'a').close()
        env.update(ANSIBLE_CONFIG=config, ANSIBLE_COLLECTIONS_PATH=ANSIBLE_DIR,
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.work, 'tmp'),
                   ANSIBLE_REMOTE_TEMP=os.path.join(self.work, 'tmp'),
                   # async_status and the async wrapper agree on no other folder when
                   # HOME is not the home of the password file.
                   ANSIBLE_ASYNC_DIR=os.path.join(self.work, 'async'),
                   ANSIBLE_NOCOLOR='1', ANSIBLE_RETRY_FILES_ENABLED='0', ANSIBLE_PIPELINING='1',
                   ANSIBLE_PYTHON_INTERPRETER='auto_silent', ANSIBLE_DEPRECATION_WARNINGS='0')
        if callback:
            env['ANSIBLE_STDOUT_CALLBACK'] = callback
            env['ANSIBLE_CALLBACK_PLUGINS'] = os.path.join(HERE, 'callback_plugins')
        return env

    def playbook_command(self, playbook=ROLLOUT, *args):
        inventories = ['-i', self.inventory] if self.count else ['-i', INVENTORY, '-i', self.overlay]
        return (['ansible-playbook'] + inventories + [playbook, '-e', 'report_dir=%s' % self.reports]
                + list(args))

    def clear_faults(self):
        for plant in self.plants.values():
            plant.clear_faults()

    def runs(self):
        """The run folders in the report folder, oldest first."""
        if not os.path.isdir(self.reports):
            return []
        return sorted(os.path.join(self.reports, name) for name in os.listdir(self.reports))

    def record(self, folder):
        with open(os.path.join(folder, 'rollout.json')) as f:
            return json.load(f)

    def run(self, playbook=ROLLOUT, *args, **kwargs):
        """Runs a playbook over the simulated plants; the json callback's document."""
        done = subprocess.run(self.playbook_command(playbook, *args), capture_output=True,
                              text=True, env=self.env('results_json'), timeout=kwargs.get('timeout', 300))
        try:
            doc = json.loads(done.stdout)
        except ValueError:
            raise AssertionError('ansible-playbook printed no JSON (exit %d):\n%s\n%s'
                                 % (done.returncode, done.stdout, done.stderr))
        return done.returncode, doc


def task_results(doc, task_name):
    """{host: result} of every run of the task named, over all plays."""
    out = {}
    for play in doc['plays']:
        for task in play['tasks']:
            if task['task']['name'] == task_name:
                for host, result in task['hosts'].items():
                    out.setdefault(host, []).append(result)
    return out
