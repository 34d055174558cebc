function save_system(name, file)
% Stands in for the host's save_system(name, file): writes a file that
% stands for the saved model or library and keeps what it holds, so that
% load_system can bring it back from the path.
global TARN_HOST
record_call('save_system', {name, file});
i = system_index(name);
if isempty(i)
  error('Simulink:Commands:InvSimulinkObjSpecifier', 'Invalid Simulink object name: ''%s''.', name);
end
[folder, stem, ext] = fileparts(file);
if ~strcmp(stem, name) || ~any(strcmp(ext, {'.slx', '.mdl'}))
  error('Simulink:Commands:SaveSysNameMismatch', 'save_system stand-in: %s is not a file name for %s', file, name);
end
if ~exist(folder, 'dir')
  error('Simulink:Commands:SaveSysError', 'The folder of %s does not exist.', file);
end
handle = fopen(file, 'w');
fprintf(handle, 'stands for the %s %s, saved by the test''s save_system\n', TARN_HOST.systems(i).type, name);
fclose(handle);
TARN_HOST.systems(i).dirty = false;
TARN_HOST.systems(i).file = file;
mine = @(paths) strcmp(paths, name) | strncmp(paths, [name '/'], numel(name) + 1);
saved.file = file;
saved.system = TARN_HOST.systems(i);
saved.blocks = TARN_HOST.blocks([]);
if ~isempty(TARN_HOST.blocks)
  saved.blocks = TARN_HOST.blocks(mine({TARN_HOST.blocks.path}));
end
saved.lines = TARN_HOST.lines([]);
if ~isempty(TARN_HOST.lines)
  saved.lines = TARN_HOST.lines(mine({TARN_HOST.lines.system}));
end
if ~isempty(TARN_HOST.saved)
  TARN_HOST.saved(strcmp({TARN_HOST.saved.file}, file)) = [];
end
TARN_HOST.saved = [TARN_HOST.saved, saved];
end
