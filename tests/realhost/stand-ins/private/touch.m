function touch(path)
% Marks the model or library that holds PATH as changed since it was saved.
global TARN_HOST
root = strtok(path, '/');
i = system_index(root);
TARN_HOST.systems(i).dirty = true;
end
