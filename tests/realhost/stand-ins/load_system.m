function load_system(name)
% Stands in for the host's load_system: nothing for a loaded system;
% otherwise brings back what save_system saved as <name>.slx, found in the
% current folder or on the path, as the host finds it.
global TARN_HOST
record_call('load_system', {name});
if ~isempty(system_index(name))
  return
end
folders = [{pwd}, strsplit(path, pathsep)];
for k = 1:numel(folders)
  file = fullfile(folders{k}, [name '.slx']);
  if isempty(folders{k}) || exist(file, 'file') ~= 2
    continue
  end
  i = [];
  if ~isempty(TARN_HOST.saved)
    i = find(strcmp({TARN_HOST.saved.file}, file), 1);
  end
  if isempty(i)
    error('load_system stand-in: %s was not saved by this test', file);
  end
  saved = TARN_HOST.saved(i);
  TARN_HOST.systems(end + 1) = saved.system;
  TARN_HOST.blocks = [TARN_HOST.blocks, saved.blocks];
  TARN_HOST.lines = [TARN_HOST.lines, saved.lines];
  return
end
error('Simulink:Commands:OpenSystemUnknownSystem', 'There is no system named ''%s'' to open.', name);
end
