function info = tarn_setup()
%TARN_SETUP Put the blocks built by tarn_build on the MATLAB path.
%   TARN_SETUP adds real-host/built, where tarn_build put the blocks, to the
%   front of the path (savepath keeps it for later sessions), says which
%   adapter library the blocks will load, and warns when another file of a
%   block's name would run in its place: above all one of the package's
%   bin/ deliverables, which are built for tarnsim only and refuse every
%   call in MATLAB.
%
%   The blocks load the adapter library by its file name, as the system
%   finds it for them, first beside them:
%     the vendor's CanAdapter.dll   drives the adapter (Windows)
%     tarn's stand-in               a virtual CAN bus inside this MATLAB
%                                   process, no hardware; in a real setup
%                                   it must never sit beside the blocks
%     tarn's SocketCAN library      the kernel's CAN interfaces (Linux)
%
%   INFO = TARN_SETUP also returns the folder (INFO.folder), the adapter
%   library found ('' for none; INFO.adapter) and what it is
%   (INFO.adapter_kind: 'vendor', 'stand-in', 'socketcan', 'other' or '').
%
%   See also TARN_BUILD, TARN_LIBRARY, TARN_LOOPBACK.

p = tarn_package('tarn_setup');
blocks = tarn_blocks();
files = cellfun(@(name) fullfile(p.built, [name '.' p.ext]), {blocks.name}, 'UniformOutput', false);
missing = files(cellfun(@(f) ~tarn_is_file(f), files));
if numel(missing) == numel(files)
  error('tarn:setup:notBuilt', 'tarn_setup: no blocks are built in %s yet: run tarn_build first.', p.built);
elseif ~isempty(missing)
  error('tarn:setup:notBuilt', 'tarn_setup: %s is missing: run tarn_build again.', strjoin(missing, ', '));
end

addpath(p.built, '-begin');
fprintf('tarn_setup: %s is on the MATLAB path (savepath keeps it there for later sessions).\n', p.built);

for i = 1:numel(blocks)
  shadow = tarn_shadow(blocks(i).name, files{i});
  if ~isempty(shadow)
    warning('tarn:setup:shadowed', 'tarn_setup: %s.', shadow);
  end
end

[adapter, how] = find_adapter(p);
kind = adapter_kind(adapter, p);
describe_adapter(p, adapter, how, kind);
if strcmp(p.system, 'Linux') && ~tarn_is_file(fullfile(p.built, 'libtarnatoms.so'))
  warning('tarn:setup:noAtoms', ['tarn_setup: libtarnatoms.so, the atom table tarn_open calls, is not ' ...
          'beside the blocks, so tarn_open will not load: run tarn_build again.']);
end

if nargout > 0
  info = struct('folder', p.built, 'adapter', adapter, 'adapter_kind', kind);
end
end

function [adapter, how] = find_adapter(p)
% The adapter library the blocks will load, searched as the system
% searches for them.
adapter = '';
how = '';
if strcmp(p.system, 'Windows')
  name = 'CanAdapter.dll';
  % A DLL's own folder, the system folders, the current folder, then PATH.
  windows = getenv('SystemRoot');
  places = {p.built, 'beside the blocks'};
  if ~isempty(windows)
    places = [places; {fullfile(windows, 'System32'), 'in Windows'' system folder'; ...
                       windows, 'in the Windows folder'}];
  end
  places = [places; {pwd, 'in the current folder'}];
  places = [places; search_list(getenv('PATH'), 'through PATH')];
else
  name = 'libCanAdapter.so';
  % LD_LIBRARY_PATH first, then the blocks' run path, $ORIGIN.
  places = [search_list(getenv('LD_LIBRARY_PATH'), 'through LD_LIBRARY_PATH'); {p.built, 'beside the blocks'}];
end
for i = 1:size(places, 1)
  candidate = fullfile(places{i, 1}, name);
  if ~isempty(places{i, 1}) && tarn_is_file(candidate)
    adapter = candidate;
    how = places{i, 2};
    return
  end
end
end

function places = search_list(value, how)
folders = strsplit(value, pathsep);
folders = folders(~cellfun(@isempty, folders));
places = [folders(:), repmat({how}, numel(folders), 1)];
end

function kind = adapter_kind(adapter, p)
% The stand-in carries the names of its extras, the SocketCAN library the
% variable that names its interfaces.
if isempty(adapter)
  kind = '';
elseif tarn_file_holds(adapter, 'tarn_can_set_time')
  kind = 'stand-in';
elseif tarn_file_holds(adapter, 'TARN_CAN_INTERFACES')
  kind = 'socketcan';
elseif strcmp(p.system, 'Windows')
  kind = 'vendor';
else
  kind = 'other';
end
end

function describe_adapter(p, adapter, how, kind)
switch kind
  case 'stand-in'
    fprintf(['tarn_setup: the blocks will load %s (%s), tarn''s stand-in adapter library: a virtual CAN bus ' ...
             'inside this MATLAB process, no hardware (bus time stays 0; faults, bus logs and replay are ' ...
             'tarnsim''s). It must never sit beside the blocks in a real setup, where the vendor''s ' ...
             'library takes its place.\n'], adapter, how);
  case 'socketcan'
    fprintf(['tarn_setup: the blocks will load %s (%s), tarn''s SocketCAN library: channel handle 81 + n ' ...
             'is the interface can<n>, unless TARN_CAN_INTERFACES, set before MATLAB starts, names others.\n'], ...
            adapter, how);
  case 'vendor'
    fprintf(['tarn_setup: the blocks will load %s (%s), which is not tarn''s stand-in: the vendor''s ' ...
             'library, bound by ordinal.\n'], adapter, how);
  case 'other'
    fprintf('tarn_setup: the blocks will load %s (%s), an adapter library that is not tarn''s.\n', adapter, how);
  otherwise
    if strcmp(p.system, 'Windows')
      stand_in = fullfile(p.root, 'stand-in', 'CanAdapter.dll');
      if tarn_is_file(stand_in)
        offer = sprintf('copyfile(''%s'', ''%s'')', stand_in, p.built);
      else
        offer = 'it is stand-in\CanAdapter.dll in tarn''s Windows package';
      end
      warning('tarn:setup:noAdapter', ['tarn_setup: no CanAdapter.dll is beside the blocks or on ' ...
              'Windows'' search path, so they will not load. Put the vendor''s CanAdapter.dll into %s, ' ...
              'or, to run without hardware, tarn''s stand-in: %s.'], p.built, offer);
    else
      stand_in = fullfile(p.root, 'bin', 'libCanAdapter.so');
      socketcan = fullfile(p.root, 'bin', 'socketcan', 'libCanAdapter.so');
      warning('tarn:setup:noAdapter', ['tarn_setup: no libCanAdapter.so is beside the blocks or on ' ...
              'LD_LIBRARY_PATH, so they will not load. Copy one into %s: tarn''s stand-in, a virtual ' ...
              'bus without hardware, copyfile(''%s'', ''%s''), or tarn''s SocketCAN library, ' ...
              'copyfile(''%s'', ''%s'').'], p.built, stand_in, p.built, socketcan, p.built);
    end
end
end
